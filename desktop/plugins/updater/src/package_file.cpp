/*
 * Spools a package to disk piece by piece, then maps it for reading. A caller creates a
 * PackageFile, appends the chunks in order and asks for a view after the last one; the descriptor
 * and the running byte count are the state these steps share. A view may outlive its PackageFile,
 * since a mapping stays valid after the descriptor is closed.
 */
#include "package_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

Error file_error(const std::string& what, int error) {
  return make_error(ErrorKind::kInstall,
                    "could not keep the update package: " + what + ": " + std::strerror(error));
}

// The file has no name from the start where the file system allows it, and
// loses it at once where it does not: nothing is left behind if the process
// ends, and nobody else can open it meanwhile.
int open_unnamed(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that mean O_TMPFILE is not supported lead to the named file; others, such as
  // ENOSPC, go back with errno intact.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  const std::string path = folder + "/package";
  fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

PackageView::~PackageView() {
  // Size 0 marks an empty or moved-from view, which owns no mapping.
  if (size_ != 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

PackageView::PackageView(PackageView&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.size_ = 0;
}

Result<PackageFile> PackageFile::create(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return make_error(ErrorKind::kInstall, "could not keep the update package: " + parent.string() +
                                               ": " + ec.message());
  std::string folder = (parent / "vqr-update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return file_error(parent.string(), errno);
  const int fd = open_unnamed(folder);
  // Saved before rmdir, which may overwrite errno. The folder can be removed because the file has
  // no name in it.
  const int error = errno;
  ::rmdir(folder.c_str());
  if (fd < 0) return file_error(folder, error);
  return PackageFile(fd);
}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

PackageFile::PackageFile(PackageFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

Status PackageFile::append(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as a full disk instead of being
    // retried forever.
    if (n <= 0) return file_error("writing", n < 0 ? errno : ENOSPC);
    data += n;
    size -= static_cast<std::size_t>(n);
    // Counts what was really written, so a short write or a later failure leaves size_ in step
    // with the file.
    size_ += static_cast<std::uint64_t>(n);
  }
  return ok_status();
}

Result<PackageView> PackageFile::view() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return file_error("reading", errno);
  // The file must hold exactly what was written to it.
  if (static_cast<std::uint64_t>(st.st_size) != size_)
    return make_error(ErrorKind::kInstall, "the update package changed on disk");
  // mmap refuses a length of 0.
  if (size_ == 0) return PackageView(nullptr, 0);
  void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (data == MAP_FAILED) return file_error("reading", errno);
  return PackageView(static_cast<const std::uint8_t*>(data), size_);
}

}  // namespace vqr::updater
