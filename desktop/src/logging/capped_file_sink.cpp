#include "logging/capped_file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "logging/line_formatter.hpp"
#include "vqr/desktop/private_files.hpp"

namespace vqr::desktop::logging {

namespace {

// The log may name what the agent worked on: only its owner reads it. A link
// is never followed, and a FIFO or device put in its place neither blocks
// the start nor takes the lines.
int open_append(const std::filesystem::path& path, int extra_flags) {
  const int fd = ::open(
      path.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | extra_flags,
      0600);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::string not_a_log(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link; the log is never written through one";
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return "it is not a regular file but a FIFO, a socket or a device";
  }
  return {};
}

}  // namespace

vqr::Expected<std::shared_ptr<CappedFileSink>, LogInstallError> CappedFileSink::open(
    std::filesystem::path path, std::uint64_t limit) {
  auto failed = [&] {
    const std::error_code code(errno, std::generic_category());
    return vqr::Unexpected(
        LogInstallError{LogInstallError::Kind::OpenFile, path, code, not_a_log(path)});
  };
  int fd = open_append(path, 0);
  if (fd < 0) return failed();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return failed();
  }
  // A file left readable by others by an earlier version is closed to them
  // too; one that is not ours is not written.
  if (auto own = check_own_file(fd, path, S_IFREG); !own) {
    ::close(fd);
    return vqr::Unexpected(
        LogInstallError{LogInstallError::Kind::OpenFile, path, {}, own.error().display()});
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size >= limit) {
    ::close(fd);
    ::unlink(path.c_str());
    fd = open_append(path, O_TRUNC);
    if (fd < 0) return failed();
    size = 0;
  }
  return std::shared_ptr<CappedFileSink>(new CappedFileSink(std::move(path), limit, fd, size));
}

CappedFileSink::CappedFileSink(std::filesystem::path path, std::uint64_t limit, int fd,
                               std::uint64_t size)
    : path_(std::move(path)), limit_(limit), fd_(fd), size_(size) {
  set_formatter_(std::make_unique<LineFormatter>());
}

CappedFileSink::~CappedFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t CappedFileSink::size() {
  // The base sink already holds this lock around sink_it_, so calling size() from the write path
  // would deadlock.
  std::lock_guard lk(mutex_);
  return size_;
}

void CappedFileSink::start_new_file() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = open_append(path_, O_TRUNC);
  size_ = 0;
}

bool CappedFileSink::write_line(const spdlog::memory_buf_t& line) {
  // With a limit of 100 and 90 bytes written, a 10-byte line still fits and an 11-byte one starts
  // a new file. An empty file takes a line of whatever length, since rotating would gain nothing.
  if (size_ > 0 && size_ + line.size() > limit_) {
    start_new_file();
    if (fd_ < 0) {
      drop_errno_ = errno;
      return false;
    }
  }
  const std::uint64_t start = size_;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      drop_errno_ = errno;
      // Half a line would run into the next one.
      if (size_ > start && ::ftruncate(fd_, static_cast<off_t>(start)) == 0) size_ = start;
      return false;
    }
    size_ += static_cast<std::uint64_t>(n);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void CappedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (fd_ < 0) {
    fd_ = open_append(path_, 0);
    if (fd_ < 0) {
      drop_errno_ = errno;
      ++dropped_;
      return;
    }
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  if (dropped_ > 0) {
    const std::string text = std::to_string(dropped_) + " log lines were lost: " +
                             std::error_code(drop_errno_, std::generic_category()).message();
    const spdlog::details::log_msg lost(msg.time, spdlog::source_loc{}, "vqr_desktop::logging",
                                        spdlog::level::warn, text);
    spdlog::memory_buf_t notice;
    formatter_->format(lost, notice);
    // The count is cleared once the notice is in the file. If the notice fails with 3 lines lost,
    // this line joins them and the next notice says 4.
    if (!write_line(notice)) {
      ++dropped_;
      return;
    }
    dropped_ = 0;
  }
  if (!write_line(line)) ++dropped_;
}

}  // namespace vqr::desktop::logging
