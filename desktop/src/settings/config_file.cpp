#include "settings/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "vqr/ipc/json_text.hpp"

namespace vqr::desktop {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  std::string name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
  return path.parent_path() / name;
}

}  // namespace

std::string ConfigFileError::display() const {
  if (!reason.empty()) return reason;
  if (!code) return "stream did not contain valid UTF-8";
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

vqr::Status<ConfigFileError> write_config_file(const std::filesystem::path& path,
                                               const SyncConfig& config) {
  const std::string text = config_file_text(config);
  const std::filesystem::path tmp = temporary_beside(path);
  // Only the agent reads the settings.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return vqr::Unexpected(ConfigFileError{last_error(), {}});
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  std::error_code error = ok ? std::error_code() : last_error();
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = last_error();
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = last_error();
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return vqr::Unexpected(ConfigFileError{error, {}});
  }
  return vqr::Unit{};
}

vqr::Expected<std::string, ConfigFileError> read_config_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const std::error_code error = last_error();
    struct stat st {};
    if (error.value() == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return vqr::Unexpected(ConfigFileError{
          {}, "the settings file " + path.string() + " is a symbolic link, which is not followed"});
    }
    return vqr::Unexpected(ConfigFileError{error, {}});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::error_code error = last_error();
    ::close(fd);
    if (st.st_mode == 0) return vqr::Unexpected(ConfigFileError{error, {}});
    if (S_ISDIR(st.st_mode)) {
      return vqr::Unexpected(ConfigFileError{{EISDIR, std::generic_category()}, {}});
    }
    return vqr::Unexpected(ConfigFileError{
        {},
        "the settings file " + path.string() +
            " is not a regular file but a FIFO, a socket or a device, and is not read"});
  }
  std::string text;
  char buf[8192];
  for (;;) {
    if (text.size() > kConfigFileLimit) {
      ::close(fd);
      return vqr::Unexpected(
          ConfigFileError{{},
                          "the settings file " + path.string() + " is larger than " +
                              std::to_string(kConfigFileLimit) + " bytes and is not read"});
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      ::close(fd);
      return vqr::Unexpected(ConfigFileError{error, {}});
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ipc::is_utf8(text)) return vqr::Unexpected(ConfigFileError{});
  return text;
}

}  // namespace vqr::desktop
