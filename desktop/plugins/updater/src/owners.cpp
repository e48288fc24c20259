/*
 * Refuses an install when ownership or mode bits would let an account other than root or `user`
 * change the files involved. The bundle or program is examined first, by name inside a folder held
 * open, and then the walk climbs from that folder to the root. The first failure ends the check
 * and becomes an install error naming the path concerned.
 */
#include "owners.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

// Closes its descriptor on scope exit; copying is deleted because two owners would close the same
// number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error unsafe(const fs::path& path, const std::string& why) {
  return make_error(ErrorKind::kInstall,
                    "‹" + path.string() + "› " + why +
                        "; updates are installed only where no other account can change the "
                        "application's files");
}

// What is wrong with one file or folder, if anything. `sticky_ok`: a folder
// above the bundle's own may be writable by all when its sticky bit is set.
std::optional<std::string> fault(const struct stat& st, uid_t user, bool sticky_ok) {
  if (st.st_uid != 0 && st.st_uid != user)
    return "belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  // Mode 0755 passes here. 0775 falls through and is refused, while a folder with 1777 is let
  // through by the next line only if `sticky_ok` is set.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if (sticky_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return std::nullopt;
  return std::string("can be written by its group or by other accounts");
}

// `folder` (held open, shown as `shown`) and every folder above it. The
// first is held to the strict rule, those above may be sticky.
Status check_folders_up(int folder, fs::path shown, uid_t user) {
  // Opens the folder anew so the loop owns a descriptor it may close, leaving the caller's open.
  Fd current(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  bool strict = true;
  while (current.fd >= 0) {
    struct stat here;
    if (::fstat(current.fd, &here) != 0) break;
    if (auto why = fault(here, user, !strict)) return unsafe(shown, *why);
    Fd up(::openat(current.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (up.fd < 0 || ::fstat(up.fd, &above) != 0) break;
    // At the root, ".." leads back to the same folder. Device and inode are compared together,
    // since inode numbers repeat across file systems.
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return ok_status();
    // The swap hands the old descriptor to `up`, which closes it at the end of this round.
    std::swap(current.fd, up.fd);
    shown = shown.has_relative_path() ? shown.parent_path() : shown;
    strict = false;
  }
  return unsafe(shown, std::string("cannot be examined: ") + std::strerror(errno));
}

Status check_entry(int folder, const std::string& name, const fs::path& shown, uid_t user,
                   mode_t type) {
  struct stat st;
  // A link is not followed, so it shows its own type and fails the type test below.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return unsafe(shown, std::string("cannot be examined: ") + std::strerror(errno));
  if ((st.st_mode & S_IFMT) != type)
    return unsafe(shown, type == S_IFDIR ? "is not a folder" : "is not a regular file");
  if (auto why = fault(st, user, false)) return unsafe(shown, *why);
  return ok_status();
}

}  // namespace

Status check_bundle_owners(const BundleParent& parent, uid_t user) {
  if (auto bundle = check_entry(parent.fd(), parent.bundle_name(), parent.bundle(), user, S_IFDIR);
      !bundle)
    return bundle;
  return check_parent_owners(parent, user);
}

Status check_parent_owners(const BundleParent& parent, uid_t user) {
  return check_folders_up(parent.fd(), parent.path(), user);
}

Status check_program_owners(const fs::path& program, uid_t user) {
  const fs::path folder = program.parent_path();
  // With O_NOFOLLOW the open fails if the last component of `folder` is a link.
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0 || program.filename().empty())
    return unsafe(program, std::string("cannot be examined: ") + std::strerror(errno));
  if (auto file = check_entry(dir.fd, program.filename().string(), program, user, S_IFREG); !file)
    return file;
  return check_folders_up(dir.fd, folder, user);
}

}  // namespace vqr::updater
