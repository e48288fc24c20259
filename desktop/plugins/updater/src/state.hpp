#pragma once

// What the updater remembers across starts, in a folder of the per-user data
// folder: the highest version it ever installed. An older copy started later
// must not be offered a release it has already moved past.

#include <filesystem>
#include <optional>

#include "semver.hpp"

namespace vqr::updater {

// Nothing when the folder is not set or holds no state file yet; an error
// when the file is there but cannot be read as a version (damaged, cut
// short, unreadable): that is not the same as never having installed.
Result<std::optional<SemVer>> highest_installed(const std::filesystem::path& state_dir);

// Raises the remembered version to `version` if it is higher; written to a
// new file, flushed and renamed over the old one. A damaged file is replaced.
Status remember_installed(const std::filesystem::path& state_dir, const SemVer& version);

}  // namespace vqr::updater
