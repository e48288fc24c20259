#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vqr/updater/result.hpp"

namespace vqr::updater {

// A semantic version (semver.org 2.0.0). Build metadata is kept for display
// but takes no part in ordering.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;

  std::string to_string() const;
};

// Strict: three numbers without leading zeros, identifiers of [0-9A-Za-z-].
Result<SemVer> parse_semver(std::string_view text);

// Precedence as semver orders it: numbers, then a release above its
// pre-releases, then pre-release identifiers field by field.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }
inline bool same_precedence(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace vqr::updater
