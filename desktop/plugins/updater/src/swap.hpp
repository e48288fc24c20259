#pragma once

// Puts an unpacked bundle in the place of the installed one, in one step when
// the file system can, and repairs the two-step fallback if it was cut off.

#include <filesystem>
#include <functional>
#include <string>

#include "vqr/updater/result.hpp"

namespace vqr::updater {

struct SwapOptions {
  // Runs a command with administrator rights after the system has asked the
  // user; gets the command line to run. "pkexec" outside tests.
  std::string elevate = "pkexec";
  // The new bundle lies on another file system (the user may not write
  // beside the installed one): the privileged step copies it there first.
  bool copy_in = false;
  // Forces the two-move fallback even where an exchange would work (tests).
  bool no_exchange = false;
  // Called between the two moves of the fallback (tests cut the process here).
  std::function<void()> between_moves;
  std::function<void(const std::string&)> log;
};

// The folder the old bundle waits in during the fallback: beside the bundle,
// hidden, one fixed name so that the next start finds it.
std::filesystem::path backup_path(const std::filesystem::path& bundle);

// A fresh, empty folder beside the bundle to unpack into. Errors with
// "failed to create temporary directory" or, when it lands on another file
// system than the bundle, "temp directory is not on the same mount point as the app".
Result<std::filesystem::path> make_staging_dir(const std::filesystem::path& bundle);

// Swaps `staging` (the new bundle) in for `bundle`; the old bundle is
// removed afterwards. Both must be real folders on the same file system.
// When the user lacks the rights, the same moves run through `elevate`. On
// failure the installed bundle is as it was.
Status swap_bundle(const std::filesystem::path& staging, const std::filesystem::path& bundle,
                   const SwapOptions& options);

// The same moves as one shell script run through `options.elevate`; the
// paths reach the script as arguments, never inside its text. A refusal of
// the elevation fails with "Authentication failed or was cancelled".
Status swap_bundle_elevated(const std::filesystem::path& staging,
                            const std::filesystem::path& bundle, const SwapOptions& options);

// Called at start: brings back a bundle whose fallback swap stopped between
// its two moves, and removes leftovers of earlier installs.
void repair_interrupted_swap(const std::filesystem::path& bundle,
                             const std::function<void(const std::string&)>& log = {});

}  // namespace vqr::updater
