#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http.hpp"
#include "manifest.hpp"
#include "platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = vqr::updater::parse_manifest_text(text);
  if (manifest) {
    auto package = vqr::updater::pick_package(*manifest, {"linux-x86_64-bundle", "linux-x86_64"});
    // The feed's package URL is judged, and logged, before anything is fetched.
    if (package) {
      (void)vqr::updater::package_url_problem(package->url, false);
      (void)vqr::updater::loggable_url(package->url);
    }
    (void)manifest->version.to_string();
  }
  (void)vqr::updater::rfc3339_problem(text);
  return 0;
}
