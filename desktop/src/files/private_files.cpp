/*
 * Creates and checks folders, files and sockets that must belong to this account. Each check takes
 * the file status and lets fault() judge link, type and owner; make_private_dir and check_own_file
 * then also remove other accounts' access, while check_own_path leaves the mode alone. A refusal
 * carries the path and a reason worded to follow it in display().
 */
#include "vqr/desktop/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vqr::desktop {
namespace {

vqr::Unexpected<PrivatePathError> refuse(const std::filesystem::path& path, std::string reason) {
  return vqr::Unexpected(PrivatePathError{path, std::move(reason)});
}

std::string os_reason() { return std::strerror(errno); }

const char* type_name(mode_t type) {
  switch (type) {
    case S_IFDIR:
      return "a folder";
    case S_IFSOCK:
      return "a socket";
    default:
      return "a regular file";
  }
}

// What is wrong with `st` for a path of ours of `type`, or nothing.
std::string fault(const struct stat& st, mode_t type) {
  // Tested before the type so that a link is reported as a link; the type test would refuse it
  // too, with a vaguer reason.
  if (S_ISLNK(st.st_mode)) return "is a symbolic link, not " + std::string(type_name(type));
  if ((st.st_mode & S_IFMT) != type) return "is not " + std::string(type_name(type));
  if (st.st_uid != ::geteuid()) {
    return "belongs to another account (uid " + std::to_string(st.st_uid) +
           "), not to this one (uid " + std::to_string(::geteuid()) + ")";
  }
  return {};
}

}  // namespace

std::string PrivatePathError::display() const {
  return path.string() + " " + reason +
         "; the workbench does not use it: remove it, or have its owner give it to this account "
         "with access for this account only";
}

vqr::Status<PrivatePathError> make_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return refuse(dir, "is no folder name");
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    // For /a/b the calls are for /, /a and /a/b. Parts that exist are passed over unchanged; the
    // checks below concern `dir` itself.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return refuse(made, "cannot be created: " + os_reason());
    }
  }
  struct stat st {};
  // lstat, because stat would follow a link and describe its target.
  if (::lstat(dir.c_str(), &st) != 0) return refuse(dir, "cannot be examined: " + os_reason());
  if (auto why = fault(st, S_IFDIR); !why.empty()) return refuse(dir, why);
  // 0755 & 077 is 055, so the mode becomes 0700; a folder already at 0700 needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return refuse(dir, "cannot be closed to other accounts: " + os_reason());
  }
  return vqr::Unit{};
}

vqr::Status<PrivatePathError> check_own_file(int fd, const std::filesystem::path& path,
                                             mode_t type) {
  struct stat st {};
  // Judges the open file, whatever the path names by now; `path` only serves the message.
  if (::fstat(fd, &st) != 0) return refuse(path, "cannot be examined: " + os_reason());
  if (auto why = fault(st, type); !why.empty()) return refuse(path, why);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    return refuse(path, "cannot be closed to other accounts: " + os_reason());
  }
  return vqr::Unit{};
}

vqr::Status<PrivatePathError> check_own_path(const std::filesystem::path& path, mode_t type) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return refuse(path, "cannot be examined: " + os_reason());
  if (auto why = fault(st, type); !why.empty()) return refuse(path, why);
  return vqr::Unit{};
}

}  // namespace vqr::desktop
