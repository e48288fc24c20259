#include "swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

Status elevate(const SwapOptions& options) {
  if (options.elevated) return options.elevated();
  note(options, "the user may not replace the installed bundle");
  return move_failed();
}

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
      if (options.before_cleanup) options.before_cleanup();
      remove_tree(staging);  // now the old bundle
      return ok_status();
    }
    const int err = errno;
    if (lacks_permission(err)) return elevate(options);
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
      note(options, std::string("exchange failed: ") + std::strerror(err));
      return move_failed();
    }
  }

  if (options.exchange_only) {
    note(options, "this file system cannot swap the bundles in one step");
    return move_failed();
  }
  const fs::path backup = backup_path(bundle);
  remove_tree(backup);
  if (::rename(bundle.c_str(), backup.c_str()) != 0) {
    const int err = errno;
    if (lacks_permission(err)) return elevate(options);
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
  if (options.before_cleanup) options.before_cleanup();
  remove_tree(backup);
  return ok_status();
}

Status sync_tree(const fs::path& root) {
  std::error_code ec;
  auto flush = [](const fs::path& p, int flags) {
    int fd = ::open(p.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::fsync(fd) == 0;
    ::close(fd);
    return done;
  };
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::symlink) continue;
    if (!flush(it->path(), type == fs::file_type::directory ? O_DIRECTORY : 0))
      return make_error(ErrorKind::kInstall, "could not flush " + it->path().string());
  }
  if (ec || !flush(root, O_DIRECTORY))
    return make_error(ErrorKind::kInstall, "could not flush " + root.string());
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
