#include "swap.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kMoveFailed = "Failed to move the new app into place";
constexpr const char* kStagingTag = ".staging-";

Error move_failed() { return make_error(ErrorKind::kInstall, kMoveFailed); }

std::string hidden_sibling(const fs::path& bundle, const std::string& suffix) {
  return (bundle.parent_path() / ("." + bundle.filename().string() + suffix)).string();
}

bool real_directory(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void note(const SwapOptions& options, const std::string& text) {
  if (options.log) options.log(text);
}

bool lacks_permission(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

fs::path backup_path(const fs::path& bundle) { return hidden_sibling(bundle, ".previous"); }

Result<fs::path> make_staging_dir(const fs::path& bundle) {
  std::string pattern = hidden_sibling(bundle, std::string(kStagingTag) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr)
    return make_error(ErrorKind::kInstall, "failed to create temporary directory");
  struct stat staged, installed;
  if (::stat(pattern.c_str(), &staged) != 0 || ::stat(bundle.c_str(), &installed) != 0 ||
      staged.st_dev != installed.st_dev) {
    remove_tree(pattern);
    return make_error(ErrorKind::kInstall,
                      "temp directory is not on the same mount point as the app");
  }
  return fs::path(pattern);
}

Status swap_bundle_elevated(const fs::path& staging, const fs::path& bundle,
                            const SwapOptions& options) {
  static const char* kScript =
      "set -e\n"
      "b=$1; s=$2; o=$3\n"
      "if [ \"$4\" = copy ]; then n=\"$o.incoming\"; rm -rf -- \"$n\"; cp -R -- \"$s\" \"$n\"; "
      "s=$n; fi\n"
      "rm -rf -- \"$o\"\n"
      "mv -T -- \"$b\" \"$o\"\n"
      "if ! mv -T -- \"$s\" \"$b\"; then mv -T -- \"$o\" \"$b\"; exit 1; fi\n"
      "rm -rf -- \"$o\"\n";
  struct stat st;
  if (!real_directory(staging, st) || !real_directory(bundle, st)) {
    note(options, "both the installed bundle and the new one must be folders");
    return move_failed();
  }
  const std::string b = bundle.string(), s = staging.string(), o = backup_path(bundle).string();
  std::vector<const char*> argv = {options.elevate.c_str(),
                                   "/bin/sh",
                                   "-c",
                                   kScript,
                                   "sh",
                                   b.c_str(),
                                   s.c_str(),
                                   o.c_str(),
                                   options.copy_in ? "copy" : "move",
                                   nullptr};
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()),
                          environ);
  if (rc != 0) {
    note(options, "could not run " + options.elevate + ": " + std::strerror(rc));
    return move_failed();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    sync_dir(bundle.parent_path());
    return ok_status();
  }
  // The agent answers 126 when the dialog was dismissed and 127 when the user
  // could not be authorised.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
    return make_error(ErrorKind::kDenied, "Authentication failed or was cancelled");
  note(options, "the privileged move ended with status " + std::to_string(status));
  return move_failed();
}

Status swap_bundle(const fs::path& staging, const fs::path& bundle, const SwapOptions& options) {
  struct stat staged, installed;
  if (!real_directory(staging, staged) || !real_directory(bundle, installed)) {
    note(options, "both the installed bundle and the new one must be folders");
    return move_failed();
  }
  if (staged.st_dev != installed.st_dev)
    return make_error(ErrorKind::kInstall,
                      "temp directory is not on the same mount point as the app");
  const fs::path parent = bundle.parent_path();

  if (!options.no_exchange) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
      sync_dir(parent);
      remove_tree(staging);  // now the old bundle
      return ok_status();
    }
    const int err = errno;
    if (lacks_permission(err)) return swap_bundle_elevated(staging, bundle, options);
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
      note(options, std::string("exchange failed: ") + std::strerror(err));
      return move_failed();
    }
  }

  const fs::path backup = backup_path(bundle);
  remove_tree(backup);
  if (::rename(bundle.c_str(), backup.c_str()) != 0) {
    const int err = errno;
    if (lacks_permission(err)) return swap_bundle_elevated(staging, bundle, options);
    note(options, std::string("moving the installed bundle aside failed: ") + std::strerror(err));
    return move_failed();
  }
  if (options.between_moves) options.between_moves();
  if (::rename(staging.c_str(), bundle.c_str()) != 0) {
    note(options, std::string("moving the new bundle in failed: ") + std::strerror(errno));
    if (::rename(backup.c_str(), bundle.c_str()) != 0)
      note(options, "the installed bundle waits in " + backup.string());
    sync_dir(parent);
    return move_failed();
  }
  sync_dir(parent);
  remove_tree(backup);
  return ok_status();
}

void repair_interrupted_swap(const fs::path& bundle,
                             const std::function<void(const std::string&)>& log) {
  const fs::path backup = backup_path(bundle);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(backup, ec))) {
    if (!fs::exists(fs::symlink_status(bundle, ec))) {
      if (::rename(backup.c_str(), bundle.c_str()) == 0) {
        sync_dir(bundle.parent_path());
        if (log) log("brought back the bundle an interrupted update had moved aside");
      } else if (log) {
        log("could not bring back " + backup.string() + ": " + std::strerror(errno));
      }
    } else {
      remove_tree(backup);
    }
  }
  remove_tree(backup.string() + ".incoming");
  const std::string prefix = "." + bundle.filename().string() + kStagingTag;
  for (const auto& item : fs::directory_iterator(bundle.parent_path(), ec)) {
    if (item.path().filename().string().rfind(prefix, 0) == 0) remove_tree(item.path());
  }
}

}  // namespace vqr::updater
