#include <unistd.h>

#include <cerrno>

#include "bundle_folder.hpp"
#include "bundle_parent.hpp"
#include "core.hpp"
#include "owners.hpp"
#include "privileged.hpp"
#include "signed_release.hpp"
#include "stage.hpp"
#include "state.hpp"

namespace vqr::updater {
namespace fs = std::filesystem;

fs::path UpdaterCore::install_dir() const {
  if (!settings_.install_dir.empty()) return settings_.install_dir;
  return running_bundle_folder();
}

// The bundle is already swapped: failing to remember it costs only the
// rollback guard of later starts, so it is logged, not reported.
Status UpdaterCore::remember(const SemVer& installed) const {
  if (auto saved = remember_installed(settings_.state_dir, installed); !saved)
    log(LogLevel::kWarn, saved.error().message);
  return ok_status();
}

Status UpdaterCore::install(const Offer& offer, std::span<const std::uint8_t> bytes) const {
  if (!key_) return key_.error();
  auto verified =
      verify_release(*key_, offer.package.signature, bytes, offer.manifest.version, platform_);
  if (!verified) return verified.error();

  std::error_code ec;
  if (install_dir().empty())
    return make_error(ErrorKind::kInstall, "the running application's folder cannot be found");
  fs::path bundle = fs::absolute(install_dir(), ec).lexically_normal();
  if (bundle.filename().empty()) bundle = bundle.parent_path();
  // The folders above as they really are, so that what is checked below is
  // what is worked in.
  bundle = fs::canonical(bundle.parent_path(), ec) / bundle.filename();
  if (ec)
    return make_error(ErrorKind::kInstall,
                      "the running application's folder cannot be found: " + ec.message());
  auto installed = check_bundle_folder(bundle, settings_.bundle_id, false);
  if (!installed) return installed.error();
  if (installed->package_managed) return package_manager_error();
  if (!fs::exists(bundle / kVersionFile, ec))
    return make_error(ErrorKind::kInstall,
                      "the running application is not an installed bundle that can be updated: " +
                          install_dir().string());
  auto floor = version_floor();
  if (!floor) return floor.error();
  if (!(offer.manifest.version > *floor))
    return make_error(ErrorKind::kPackage, "the update " + offer.manifest.version.to_string() +
                                               " is not newer than " + floor->to_string() +
                                               ", the version running or installed");

  auto parent = BundleParent::open(bundle);
  if (!parent) return parent.error();
  if (auto safe = check_bundle_owners(*parent, ::geteuid()); !safe) return safe.error();

  SwapOptions options = swap_options_;
  options.log = [this](const std::string& text) { log(LogLevel::kError, text); };
  // A bundle the user may not replace (a system-wide install) is left to the
  // privileged helper, which verifies the bytes again itself: anything the
  // user's process unpacked could still be changed before the swap. The
  // helper takes the lock itself.
  auto privileged = [&] {
    parent->unlock();
    return run_privileged_install(options, bundle, bytes, offer.package.signature,
                                  offer.manifest.version);
  };
  const bool elevate =
      options.always_elevate || (::faccessat(parent->fd(), ".", W_OK, 0) != 0 && errno == EACCES);
  if (elevate) {
    auto done = privileged();
    if (!done) return done.error();
    return remember(offer.manifest.version);
  }
  if (auto locked = parent->lock(); !locked) return locked.error();
  options.elevated = privileged;
  UnpackLimits limits{settings_.max_unpacked_bytes, settings_.max_entries};
  auto swapped = stage_and_swap(bytes, *parent, settings_.bundle_id, offer.manifest.version, *floor,
                                limits, options);
  if (!swapped) return swapped.error();
  return remember(offer.manifest.version);
}

}  // namespace vqr::updater
