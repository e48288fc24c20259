#pragma once

// The agent's folders and files are the agent's: folders the host makes are
// 0700, its files 0600, and a folder or file that another account made first
// (a shared XDG_DATA_HOME, a planted lock or key) is refused rather than
// trusted.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "vqr/base/expected.hpp"

namespace vqr::desktop {

struct PrivatePathError {
  std::filesystem::path path;
  std::string reason;  // "belongs to another account (uid 65534)", ...

  // "<path> <reason>; the workbench does not use it: ..."
  std::string display() const;
};

// Creates `dir` and its missing parents with mode 0700. The folder itself
// must then be a folder (not a link to one) owned by this account; access
// left to others by an earlier version is taken away.
vqr::Status<PrivatePathError> make_private_dir(const std::filesystem::path& dir);

// Checks an open file of the host's (a lock, a key): it must be of `type`
// (S_IFREG, S_IFSOCK, ...) and owned by this account; access left to
// others is taken away.
vqr::Status<PrivatePathError> check_own_file(int fd, const std::filesystem::path& path,
                                             mode_t type);

// The same for a path, not followed when it is a link; access is not
// changed (for a socket, which is made closed to others from the start).
vqr::Status<PrivatePathError> check_own_path(const std::filesystem::path& path, mode_t type);

}  // namespace vqr::desktop
