#pragma once

// What this build is, in the words the feed uses.

#include <string>
#include <string_view>
#include <vector>

namespace vqr::updater {

struct PlatformNames {
  std::string target;       // {{target}}
  std::string arch;         // {{arch}}
  std::string bundle_type;  // {{bundle_type}}
};

PlatformNames this_platform();

// The targets a check may name instead of this build's own: the system, the
// system with the architecture, and that with the package kind. Nothing
// else reaches an endpoint URL or the keys looked up in the feed.
std::vector<std::string> known_targets(const PlatformNames& names);

// The "platforms" keys tried, best first. A custom target replaces the list.
std::vector<std::string> platform_keys(const PlatformNames& names, std::string_view custom_target);

// Fills the placeholders of an endpoint, both as written and percent-encoded.
std::string fill_endpoint(std::string url, const PlatformNames& names,
                          std::string_view current_version);

bool is_https(std::string_view url);

}  // namespace vqr::updater
