#pragma once

// Puts an unpacked bundle in the place of the installed one, in one step when
// the file system can, and repairs the two-step fallback if it was cut off.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "bundle_parent.hpp"
#include "vqr/updater/result.hpp"

namespace vqr::updater {

struct SwapOptions {
  // Runs a command with administrator rights after the system has asked the
  // user; gets the command line to run. An absolute path: never found by PATH.
  std::filesystem::path elevate = "/usr/bin/pkexec";
  // The privileged helper that verifies, unpacks and swaps a package on its
  // own. Empty means the one beside the running executable.
  std::filesystem::path helper;
  // How long the elevation agent and the helper may take, the user's
  // answer to the agent's dialog included.
  std::chrono::seconds helper_wait{600};
  // Called when the swap lacks the rights to move the bundles; without it
  // such a swap fails. The installer hands the package to the helper here.
  std::function<Status()> elevated;
  // Takes the privileged route even where the user could write (tests).
  bool always_elevate = false;
  // Forces the two-move fallback even where an exchange would work (tests).
  bool no_exchange = false;
  // Refuses the two-move fallback. The privileged helper swaps only in one
  // step: a crash between two moves would leave no bundle in a folder the
  // user cannot repair, not even to start the application again.
  bool exchange_only = false;
  // Called after the package is unpacked, between the two moves of the
  // fallback, and after the swap before the old bundle is removed (tests cut
  // the process there).
  std::function<void()> after_unpack;
  std::function<void()> between_moves;
  std::function<void()> before_cleanup;
  std::function<void(const std::string&)> log;
};

// The folder the old bundle waits in during the fallback: beside the bundle,
// hidden, one fixed name so that the next start finds it.
std::string backup_name(const std::string& bundle_name);
std::filesystem::path backup_path(const std::filesystem::path& bundle);

// A fresh, empty folder beside the bundle to unpack into; its name in the
// parent. Errors with "failed to create temporary directory" or, when it
// lands on another file system than the bundle, "temp directory is not on
// the same mount point as the app".
Result<std::string> make_staging_dir(const BundleParent& parent);

// Swaps the folder `staging` (the new bundle, beside it) in for the bundle;
// the old bundle is removed afterwards. Both must be real folders on the
// same file system. When the user lacks the rights, `options.elevated` takes
// over. On failure the installed bundle is as it was.
Status swap_bundle(const BundleParent& parent, const std::string& staging,
                   const SwapOptions& options);

// Flushes every file and folder below `root`, and `root` itself, to disk, so
// that a crash after the swap cannot leave a bundle of empty files.
Status sync_tree(const std::filesystem::path& root);

// Whether an install left anything beside the bundle for a repair to do.
bool has_leftovers(const BundleParent& parent);

// Brings back a bundle whose fallback swap stopped between its two moves,
// and removes leftovers of earlier installs. The caller holds the lock, so
// that no install is at work beside the bundle meanwhile.
void repair_interrupted_swap(const BundleParent& parent,
                             const std::function<void(const std::string&)>& log = {});

}  // namespace vqr::updater
