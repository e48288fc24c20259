/*
 * Keeps the folder that holds the bundle open as a descriptor and does its work there with the
 * "at" calls. BundleParent::open() splits the bundle's path into folder and name, and lock() then
 * takes a flock on a file in that folder. The destructor drops the lock before it closes the
 * folder. remove_tree_at() recurses through names_at(), passing down the descriptor of each folder
 * it has opened.
 */
#include "bundle_parent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

Error parent_error(const fs::path& path, const std::string& what) {
  return make_error(ErrorKind::kInstall, "the folder ‹" + path.string() + "› " + what);
}

Error lock_error(const fs::path& path, const std::string& what) {
  return make_error(ErrorKind::kInstall, "the install lock ‹" + path.string() + "› " + what);
}

}  // namespace

std::vector<std::string> names_at(int dir) {
  std::vector<std::string> names;
  // Opening "." again gives the listing a descriptor and read position of its own; fdopendir takes
  // over the one it gets and closedir closes it, while the caller still needs `dir`.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

std::string lock_file_name(const std::string& bundle_name) { return "." + bundle_name + ".lock"; }

void remove_tree_at(int dir, const std::string& name) {
  // With O_DIRECTORY and O_NOFOLLOW a plain file or a link fails to open and is unlinked as
  // itself, so a link's target is left alone.
  const int folder = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  // names_at() returns the complete list first, so nothing is removed from a folder while it is
  // being read.
  for (const auto& inner : names_at(folder)) remove_tree_at(folder, inner);
  ::close(folder);
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

Result<BundleParent> BundleParent::open(const fs::path& bundle) {
  const fs::path path = bundle.parent_path();
  const std::string name = bundle.filename().string();
  // A trailing slash is refused too: "/opt/app/" has an empty filename, and its parent path would
  // be the bundle itself.
  if (!bundle.is_absolute() || name.empty() || name == "." || name == "..")
    return parent_error(bundle, "is not an absolute path to a bundle folder");
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return parent_error(path, std::string("cannot be opened: ") + std::strerror(errno));
  return BundleParent(fd, path, name);
}

BundleParent::BundleParent(int fd, fs::path path, std::string name)
    : fd_(fd), path_(std::move(path)), name_(std::move(name)) {}

// The source is left with -1 in both descriptors, so its destructor closes nothing and the lock
// moves along unbroken.
BundleParent::BundleParent(BundleParent&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)) {}

BundleParent::~BundleParent() {
  unlock();
  if (fd_ >= 0) ::close(fd_);
}

Status BundleParent::lock() {
  // A second flock through a new descriptor would conflict with the first one, even within this
  // process, so a lock already held is simply kept.
  if (lock_fd_ >= 0) return ok_status();
  const std::string name = lock_file_name(name_);
  const fs::path shown = path_ / name;
  // O_NONBLOCK keeps a FIFO under this name from stalling the open; the regular file check below
  // then turns it away.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Only the owner may open it: flock needs no write access, so a file
  // others can read lets any account hold the lock and stop every update.
  int fd = ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  // Someone else's lock file in a folder we may only read (the user's side
  // of a system-wide install) still takes a lock when opened for reading.
  if (fd < 0 && (errno == EACCES || errno == EROFS))
    fd = ::openat(fd_, name.c_str(), O_RDONLY | kFlags);
  if (fd < 0) return lock_error(shown, std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lock_error(shown, "is not a regular file");
  }
  // A lock file an earlier version made readable by everyone is closed to
  // them now.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    // close() may overwrite errno, so it is saved for the message.
    const int err = errno;
    ::close(fd);
    return lock_error(shown, std::string("cannot be made private: ") + std::strerror(err));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return make_error(ErrorKind::kInstall,
                        "another install or repair of this application is running (it holds " +
                            shown.string() + "); try again once it has finished");
    return lock_error(shown, std::string("cannot be locked: ") + std::strerror(err));
  }
  lock_fd_ = fd;
  return ok_status();
}

void BundleParent::unlock() {
  // Closing the descriptor releases the flock. The file stays, because unlinking it could let two
  // holders lock different files under the same name.
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

}  // namespace vqr::updater
