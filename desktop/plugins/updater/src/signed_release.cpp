/*
 * Decides whether a downloaded package may be used: its signature must verify, and the fields
 * signed along with it must match the offered version and this platform. `trusted_fields` splits
 * the comment into a map, which `verify_release` consults only once the signature has passed.
 */
#include "signed_release.hpp"

namespace vqr::updater {
namespace {

Error signature_error(std::string text) {
  return make_error(ErrorKind::kSignature, std::move(text));
}

}  // namespace

std::map<std::string, std::string> trusted_fields(std::string_view comment) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // With "version:1.2.3\ttarget:linux" the tab is at 13, so the second field starts at 14. The
  // `<=` lets a trailing tab yield one last empty field, which has no colon and is skipped.
  while (start <= comment.size()) {
    std::size_t tab = comment.find('\t', start);
    std::string_view field =
        comment.substr(start, tab == std::string_view::npos ? comment.npos : tab - start);
    // Only the first colon splits, so "a:b:c" maps a to "b:c". For a repeated key the first value
    // stays.
    if (std::size_t colon = field.find(':'); colon != std::string_view::npos)
      fields.try_emplace(std::string(field.substr(0, colon)), field.substr(colon + 1));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

Status verify_release(const PublicKey& key, std::string_view signature_base64,
                      std::span<const std::uint8_t> data, const SemVer& offered,
                      const PlatformNames& platform) {
  auto sig = decode_signature(signature_base64);
  if (!sig) return sig.error();
  if (auto verified = verify(key, *sig, data); !verified) return verified.error();

  const auto fields = trusted_fields(sig->trusted_comment);
  auto version_it = fields.find("version");
  if (version_it == fields.end())
    return signature_error("the package's signature names no version");
  auto signed_version = parse_semver(version_it->second);
  // SemVer precedence ignores build metadata, so it is compared separately: 1.2.0+5 does not pass
  // for 1.2.0+6.
  if (!signed_version || !same_precedence(*signed_version, offered) ||
      signed_version->build != offered.build)
    return signature_error("the package is signed as version " + version_it->second +
                           ", not the offered " + offered.to_string());
  auto target = fields.find("target");
  auto arch = fields.find("arch");
  const std::string here = platform.target + "-" + platform.arch;
  if (target == fields.end() || arch == fields.end())
    return signature_error("the package's signature names no platform");
  if (target->second != platform.target || arch->second != platform.arch)
    return signature_error("the package is signed for " + target->second + "-" + arch->second +
                           ", not this " + here);
  return ok_status();
}

}  // namespace vqr::updater
