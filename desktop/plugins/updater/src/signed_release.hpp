#pragma once

// What the release tool signs besides the package: the trusted comment's
// "version:", "target:" and "arch:" fields. The manifest is not signed, so
// these are what ties the package to the release that was offered and to
// this kind of machine.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "minisign.hpp"
#include "platform.hpp"
#include "semver.hpp"

namespace vqr::updater {

// The tab-separated "key:value" fields of a trusted comment.
std::map<std::string, std::string> trusted_fields(std::string_view comment);

// Verifies the signature of `data` under `key`, then that its trusted comment
// names `offered` as the version and this platform's target and arch.
Status verify_release(const PublicKey& key, std::string_view signature_base64,
                      std::span<const std::uint8_t> data, const SemVer& offered,
                      const PlatformNames& platform);

}  // namespace vqr::updater
