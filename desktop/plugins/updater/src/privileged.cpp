#include "privileged.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "bundle_folder.hpp"
#include "bundle_parent.hpp"
#include "owners.hpp"
#include "platform.hpp"
#include "signed_release.hpp"
#include "stage.hpp"
#include "vqr/updater/updater.hpp"

extern char** environ;

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

Error install_error(std::string text) { return make_error(ErrorKind::kInstall, std::move(text)); }
Error argument_error(std::string text) { return make_error(ErrorKind::kArgument, std::move(text)); }

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

struct TreeGuard {
  fs::path path;
  ~TreeGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A path the helper accepts: absolute, and already what it resolves to, so
// no link or ".." can redirect it between the check and the use.
bool canonical_as_given(const std::string& text) {
  if (text.empty() || text.front() != '/') return false;
  std::error_code ec;
  fs::path resolved = fs::canonical(text, ec);
  return !ec && resolved == fs::path(text);
}

// Reads the package through one descriptor: what is verified is what is unpacked.
Result<std::vector<std::uint8_t>> read_package(const std::string& path, std::size_t max_bytes) {
  // A FIFO would hold the open (and the user's dialog) forever and a device
  // node would be opened as root: neither is opened as more than a name.
  FdGuard file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  struct stat st;
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return argument_error("the update package is not a readable file: " + path);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return argument_error("could not read the update package: " + path);
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes)
      return make_error(ErrorKind::kPackage, "the update package is larger than " +
                                                 std::to_string(max_bytes) + " bytes");
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// Collects what the helper writes on its standard error until it ends, for
// at most `limit`; false when it did not end in time.
bool wait_for_helper(pid_t pid, int from, std::chrono::seconds limit, std::string& output,
                     int& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1000)));
  };
  char buffer[4096];
  for (bool open = true; open;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd watch{from, POLLIN, 0};
    const int ready = ::poll(&watch, 1, left_ms());
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) open = false;
    if (n > 0 && output.size() < 65536) output.append(buffer, static_cast<std::size_t>(n));
  }
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(20000);
  }
}

}  // namespace

Status run_privileged_install(const SwapOptions& options, const fs::path& bundle,
                              std::span<const std::uint8_t> bytes, std::string_view signature,
                              const SemVer& offered) {
  std::error_code ec;
  fs::path helper = options.helper;
  if (helper.empty()) {
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return install_error("could not find the update helper");
    helper = exe.parent_path() / kHelperName;
  }
  if (!helper.is_absolute() || !options.elevate.is_absolute())
    return install_error("the update helper and the elevation agent need absolute paths");
  helper = fs::canonical(helper, ec);
  if (ec) return install_error("could not find the update helper: " + ec.message());
  // What is about to run as root, and the folder it will work in, must be
  // beyond the reach of other accounts before anyone is asked to approve it.
  auto parent = BundleParent::open(bundle);
  if (!parent) return parent.error();
  if (auto safe = check_bundle_owners(*parent, ::geteuid()); !safe) return safe.error();
  if (auto safe = check_program_owners(helper, ::geteuid()); !safe) return safe.error();

  std::string dir = (fs::temp_directory_path(ec) / "vqr-update-XXXXXX").string();
  if (ec || ::mkdtemp(dir.data()) == nullptr)
    return install_error("failed to create temporary directory");
  TreeGuard guard{dir};
  // The helper takes only canonical paths; TMPDIR may lead through a link.
  const std::string package = (fs::canonical(dir, ec) / "package.tar.gz").string();
  if (ec) return install_error("failed to create temporary directory");
  {
    FdGuard out{::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0 || !write_all(out.fd, bytes.data(), bytes.size()))
      return install_error("could not hand the update package to the helper");
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return install_error("could not start the update helper");
  FdGuard read_end{pipe_fds[0]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  const std::string elevate = options.elevate.string(), helper_path = helper.string(),
                    bundle_path = bundle.string(), sig(signature), version = offered.to_string();
  const char* argv[] = {elevate.c_str(), helper_path.c_str(), bundle_path.c_str(),
                        package.c_str(), sig.c_str(),         version.c_str(),
                        nullptr};
  pid_t pid;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) return install_error("could not run " + elevate + ": " + std::strerror(rc));

  std::string output;
  int status = 0;
  if (!wait_for_helper(pid, read_end.fd, options.helper_wait, output, status)) {
    // The agent still runs as the user until it has started the helper, so
    // it can be stopped; it is reaped out of sight.
    ::kill(pid, SIGTERM);
    std::thread([pid] {
      int ignored;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return install_error("the update helper did not finish within " +
                         std::to_string(options.helper_wait.count()) +
                         " s and was stopped; the update may not be installed");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok_status();
  // The agent answers 126 when the dialog was dismissed and 127 when the user
  // could not be authorised.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
    return make_error(ErrorKind::kDenied, "Authentication failed or was cancelled");

  while (!output.empty() && output.back() == '\n') output.pop_back();
  std::string text = output.substr(output.find_last_of('\n') + 1);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) - kHelperStatusBase : -1;
  if (code >= 0 && code <= static_cast<int>(ErrorKind::kDenied) && !text.empty())
    return make_error(static_cast<ErrorKind>(code), text);
  if (options.log) options.log("the update helper ended with status " + std::to_string(status));
  return install_error("Failed to move the new app into place");
}

Status privileged_install(const std::vector<std::string>& args, std::string_view pubkey_base64,
                          std::string_view bundle_id, const fs::path& own_executable,
                          const HelperLimits& limits, const SwapOptions& options) {
  if (args.size() != 4)
    return argument_error("usage: " + std::string(kHelperName) +
                          " BUNDLE PACKAGE SIGNATURE VERSION");
  const std::string& bundle_text = args[0];
  const std::string& package_path = args[1];
  if (!canonical_as_given(bundle_text) || !canonical_as_given(package_path))
    return argument_error("the helper takes absolute, canonical paths only");
  // The only bundle this helper replaces is the one it was installed with.
  const fs::path bundle(bundle_text);
  std::error_code ec;
  const fs::path own_bundle = fs::canonical(own_executable, ec).parent_path();
  if (ec || bundle != own_bundle || !fs::is_regular_file(bundle / kVersionFile, ec))
    return argument_error("the helper replaces only its own bundle, " + own_bundle.string());
  // The user's side checked this before asking; it is checked again here,
  // where it counts: this process may change anything.
  auto parent = BundleParent::open(bundle);
  if (!parent) return parent.error();
  if (auto safe = check_bundle_owners(*parent, ::geteuid()); !safe) return safe.error();
  if (auto safe = check_program_owners(own_executable, ::geteuid()); !safe) return safe.error();
  auto marked = check_bundle_folder(bundle, bundle_id, false);
  if (!marked) return marked.error();
  if (marked->package_managed)
    return install_error("this installation is updated by the system's package manager");

  auto key = decode_public_key(pubkey_base64);
  if (!key) return key.error();
  auto offered = parse_semver(args[3]);
  if (!offered) return argument_error("the offered version is not valid: " + args[3]);
  auto installed = bundle_version(bundle);
  if (!installed) return install_error("the installed bundle's version file is not valid");
  auto bytes = read_package(package_path, limits.max_package_bytes);
  if (!bytes) return bytes.error();
  if (auto verified = verify_release(*key, args[2], *bytes, *offered, this_platform()); !verified)
    return verified.error();

  if (auto locked = parent->lock(); !locked) return locked.error();
  repair_interrupted_swap(*parent, options.log);
  SwapOptions swap = options;
  swap.elevated = nullptr;
  swap.exchange_only = true;
  return stage_and_swap(*bytes, *parent, bundle_id, *offered, *installed, limits.unpack, swap);
}

}  // namespace vqr::updater
