#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "minisign.hpp"

// The input is the Base64 text of a signature file, as the feed carries it;
// the same text is also tried as a public key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::uint8_t kData[] = {1, 2, 3};
  (void)vqr::updater::verify_package(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAKUldRQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB"
      "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK",
      text, kData);
  (void)vqr::updater::decode_public_key(text);
  return 0;
}
