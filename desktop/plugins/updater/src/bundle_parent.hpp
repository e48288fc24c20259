#pragma once

// The folder that holds the bundle, opened once. Every name the updater
// makes, renames or removes beside the bundle is reached through this one
// descriptor, so a folder put in its place under the same path afterwards is
// never touched. It also holds the lock that keeps installs, start-up
// repairs and helper runs from working in the folder at the same time.

#include <filesystem>
#include <string>
#include <vector>

#include "vqr/updater/result.hpp"

namespace vqr::updater {

class BundleParent {
 public:
  // Opens the folder above `bundle`, an absolute path.
  static Result<BundleParent> open(const std::filesystem::path& bundle);

  BundleParent(BundleParent&& other) noexcept;
  BundleParent(const BundleParent&) = delete;
  BundleParent& operator=(const BundleParent&) = delete;
  BundleParent& operator=(BundleParent&&) = delete;
  ~BundleParent();

  int fd() const { return fd_; }
  const std::string& bundle_name() const { return name_; }
  // For messages, and for work inside a folder this one holds once the
  // folders above it are known to be safe (owners.hpp).
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path bundle() const { return path_ / name_; }

  // Takes the lock, a file `.<bundle>.lock` beside the bundle, for as long
  // as this object lives or until unlock(). Fails at once, saying so, while
  // another install, repair or helper run holds it.
  Status lock();
  void unlock();

 private:
  BundleParent(int fd, std::filesystem::path path, std::string name);

  int fd_ = -1;
  int lock_fd_ = -1;
  std::filesystem::path path_;
  std::string name_;
};

// The lock file's name beside a bundle called `bundle_name`.
std::string lock_file_name(const std::string& bundle_name);

// The names in the open folder `dir`, "." and ".." left out.
std::vector<std::string> names_at(int dir);

// Removes `name` in the folder `dir` and, for a folder, everything in it,
// without following a link anywhere. Best effort: what cannot go stays.
void remove_tree_at(int dir, const std::string& name);

}  // namespace vqr::updater
