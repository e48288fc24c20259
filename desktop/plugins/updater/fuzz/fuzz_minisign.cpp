#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "minisign.hpp"
#include "signed_release.hpp"

// The input is the Base64 text of a signature file, as the feed carries it;
// the same text is also tried as a public key. The key and data are those the
// seed signatures were made with, so mutated seeds reach every check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::uint8_t kData[] = {'p', 'a', 'c', 'k', 'a', 'g', 'e',
                                       0,   'b', 'y', 't', 'e', 's'};
  static const auto kKey = vqr::updater::decode_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkZBNkMzRjc4NEZCRjkzOQpSV1E1K2Z1RTk4T21M"
      "M0dvdVpERHJYWG1ZcythTDJpQWh1VTJqU3l2S2I4Y3RRdm9McnlzR1Jacwo=");
  static const auto kVersion = vqr::updater::parse_semver("0.2.0");
  (void)vqr::updater::verify_release(*kKey, text, kData, *kVersion, {"linux", "x86_64", "bundle"});
  if (auto sig = vqr::updater::decode_signature(text))
    (void)vqr::updater::trusted_fields(sig->trusted_comment);
  (void)vqr::updater::decode_public_key(text);
  return 0;
}
