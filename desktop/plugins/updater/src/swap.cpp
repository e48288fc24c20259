/*
 * Replaces the installed bundle with one prepared beside it, working on names relative to the
 * parent folder's descriptor. A staging folder is made first, filled and flushed by the caller,
 * then passed to `swap_bundle`, which exchanges the two names atomically or, where that is
 * unsupported, moves the old bundle to a backup name and the new one in. The staging prefix and
 * backup name are the only record of an unfinished install: `has_leftovers` looks for them, and
 * `repair_interrupted_swap` restores or removes what they mark.
 */
#include "swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kMoveFailed = "Failed to move the new app into place";
constexpr const char* kStagingTag = ".staging-";

Error move_failed() { return make_error(ErrorKind::kInstall, kMoveFailed); }

// For a bundle named app this gives ".app.staging-". Creation, detection and cleanup all rely on
// this one prefix, so changing it would strand folders left under the old one.
std::string staging_prefix(const std::string& bundle_name) {
  return "." + bundle_name + kStagingTag;
}

bool real_directory_at(int dir, const std::string& name, struct stat& st) {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Links are not followed, so even a dangling link counts as something occupying the name.
bool exists_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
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

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  // The array holds 62 characters and a terminating NUL, so its size is 63 and the last valid
  // index is 61. The distribution includes both ends.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string out(8, 'x');
  for (auto& c : out) c = kChars[pick(device)];
  return out;
}

}  // namespace

std::string backup_name(const std::string& bundle_name) { return "." + bundle_name + ".previous"; }

fs::path backup_path(const fs::path& bundle) {
  return bundle.parent_path() / backup_name(bundle.filename().string());
}

Result<std::string> make_staging_dir(const BundleParent& parent) {
  const int dir = parent.fd();
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = staging_prefix(parent.bundle_name()) + random_suffix();
    if (::mkdirat(dir, name.c_str(), 0700) == 0) break;
    // Only a name collision is worth another try. Attempts run from 0 to 100, so the 101st
    // collision gives up.
    if (errno != EEXIST || attempt == 100)
      return make_error(ErrorKind::kInstall, "failed to create temporary directory");
  }
  // A rename cannot cross file systems, and the bundle may be a mount point of its own even though
  // its parent is shared. Finding out now avoids unpacking for nothing, and the empty folder is
  // removed again.
  struct stat staged, installed;
  if (::fstatat(dir, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(dir, parent.bundle_name().c_str(), &installed, 0) != 0 ||
      staged.st_dev != installed.st_dev) {
    remove_tree_at(dir, name);
    return make_error(ErrorKind::kInstall,
                      "temp directory is not on the same mount point as the app");
  }
  return name;
}

Status swap_bundle(const BundleParent& parent, const std::string& staging,
                   const SwapOptions& options) {
  const int dir = parent.fd();
  const std::string& bundle = parent.bundle_name();
  struct stat staged, installed;
  if (!real_directory_at(dir, staging, staged) || !real_directory_at(dir, bundle, installed)) {
    note(options, "both the installed bundle and the new one must be folders");
    return move_failed();
  }
  if (staged.st_dev != installed.st_dev)
    return make_error(ErrorKind::kInstall,
                      "temp directory is not on the same mount point as the app");

  if (!options.no_exchange) {
    // The exchange swaps both names in one step, so at no moment is the bundle's name without a
    // folder.
    if (::renameat2(dir, staging.c_str(), dir, bundle.c_str(), RENAME_EXCHANGE) == 0) {
      ::fsync(dir);
      if (options.before_cleanup) options.before_cleanup();
      remove_tree_at(dir, staging);  // now the old bundle
      return ok_status();
    }
    const int err = errno;
    if (lacks_permission(err)) return elevate(options);
    // These three codes are taken to mean that the exchange is unsupported, and lead on to the
    // fallback. Other errors end the swap with both folders where they were.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
      note(options, std::string("exchange failed: ") + std::strerror(err));
      return move_failed();
    }
  }

  if (options.exchange_only) {
    note(options, "this file system cannot swap the bundles in one step");
    return move_failed();
  }
  const std::string backup = backup_name(bundle);
  // A folder cannot be renamed over one that is not empty, so an old backup has to go first.
  remove_tree_at(dir, backup);
  if (::renameat(dir, bundle.c_str(), dir, backup.c_str()) != 0) {
    const int err = errno;
    if (lacks_permission(err)) return elevate(options);
    note(options, std::string("moving the installed bundle aside failed: ") + std::strerror(err));
    return move_failed();
  }
  // From here until the next rename succeeds there is no bundle under its own name. A process cut
  // off now leaves the state that `repair_interrupted_swap` undoes.
  if (options.between_moves) options.between_moves();
  if (::renameat(dir, staging.c_str(), dir, bundle.c_str()) != 0) {
    note(options, std::string("moving the new bundle in failed: ") + std::strerror(errno));
    // Puts the old bundle back. If that fails too, it stays under the backup name, where a later
    // repair can find it.
    if (::renameat(dir, backup.c_str(), dir, bundle.c_str()) != 0)
      note(options, "the installed bundle waits in " + (parent.path() / backup).string());
    ::fsync(dir);
    return move_failed();
  }
  ::fsync(dir);
  if (options.before_cleanup) options.before_cleanup();
  remove_tree_at(dir, backup);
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
    // O_NOFOLLOW would make opening a link fail, so links are skipped; their names are covered by
    // flushing the folder that holds them.
    if (type == fs::file_type::symlink) continue;
    if (!flush(it->path(), type == fs::file_type::directory ? O_DIRECTORY : 0))
      return make_error(ErrorKind::kInstall, "could not flush " + it->path().string());
  }
  // An iteration error ends the loop early, so `ec` has to be checked here or a partly flushed
  // tree would pass for a complete one.
  if (ec || !flush(root, O_DIRECTORY))
    return make_error(ErrorKind::kInstall, "could not flush " + root.string());
  return ok_status();
}

// Looks for the same three kinds of name that `repair_interrupted_swap` clears, so the two must
// change together.
bool has_leftovers(const BundleParent& parent) {
  const std::string& bundle = parent.bundle_name();
  const std::string prefix = staging_prefix(bundle);
  for (const auto& name : names_at(parent.fd()))
    if (name == backup_name(bundle) || name == backup_name(bundle) + ".incoming" ||
        name.starts_with(prefix))
      return true;
  return false;
}

void repair_interrupted_swap(const BundleParent& parent,
                             const std::function<void(const std::string&)>& log) {
  const int dir = parent.fd();
  const std::string& bundle = parent.bundle_name();
  const std::string backup = backup_name(bundle);
  struct stat st;
  if (real_directory_at(dir, backup, st)) {
    // A backup without a bundle means the swap stopped between its moves, so the backup is the
    // only copy and goes back. With something under the bundle's name, the backup is surplus and
    // is removed.
    if (!exists_at(dir, bundle)) {
      if (::renameat(dir, backup.c_str(), dir, bundle.c_str()) == 0) {
        ::fsync(dir);
        if (log) log("brought back the bundle an interrupted update had moved aside");
      } else if (log) {
        log("could not bring back " + (parent.path() / backup).string() + ": " +
            std::strerror(errno));
      }
    } else {
      remove_tree_at(dir, backup);
    }
  }
  remove_tree_at(dir, backup + ".incoming");
  const std::string prefix = staging_prefix(bundle);
  // Every folder with the prefix goes, whichever run made it, so a staging folder still in use
  // would be lost too without the caller's lock.
  for (const auto& name : names_at(dir))
    if (name.starts_with(prefix)) remove_tree_at(dir, name);
}

}  // namespace vqr::updater
