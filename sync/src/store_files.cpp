/*
 * Creates the store file if its name is free, then takes group and other permissions away from it
 * and the files beside it, stopping at the first failure with a Storage error built from errno.
 */
#include "store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vqr::sync::detail {
namespace {

SyncError os_error(const std::string& what, const std::string& path) {
  return SyncError::storage(what + " " + path + ": " + std::strerror(errno));
}

Result<Unit> close_to_others(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Unit{};
  // Only regular files are changed; a directory or symbolic link passes untouched. Mode 0644, for
  // instance, has bits in 077 and becomes 0600.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return Unit{};
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return Unexpected(os_error("cannot close to other accounts", path));
  }
  return Unit{};
}

}  // namespace

Result<Unit> make_store_files_private(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return Unexpected(os_error("cannot create", path));
  }
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm", ".key"}) {
    if (auto closed = close_to_others(path + std::string(suffix)); !closed) return closed;
  }
  return Unit{};
}

}  // namespace vqr::sync::detail
