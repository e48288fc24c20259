#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>

#include "bundle_folder.hpp"
#include "core.hpp"
#include "minisign.hpp"
#include "swap.hpp"
#include "unpack.hpp"

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

Error package_error(std::string text) { return make_error(ErrorKind::kPackage, std::move(text)); }

// The version a bundle says it is, from the file our packaging writes.
Result<SemVer> bundle_version(const fs::path& bundle) {
  std::ifstream in(bundle / kVersionFile);
  std::string line;
  if (!in || !std::getline(in, line))
    return package_error("the update package holds no version file (" + kVersionFile.string() +
                         ")");
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  auto version = parse_semver(line);
  if (!version) return package_error("the update package's version file is not valid: " + line);
  return version;
}

Result<fs::path> make_private_dir(const fs::path& parent) {
  std::string pattern = (parent / "vqr-update-XXXXXX").string();
  if (parent.empty() || ::mkdtemp(pattern.data()) == nullptr)
    return make_error(ErrorKind::kInstall, "failed to create temporary directory");
  return fs::path(pattern);
}

struct StagingGuard {
  fs::path path;
  ~StagingGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

fs::path UpdaterCore::install_dir() const {
  if (!settings_.install_dir.empty()) return settings_.install_dir;
  return running_bundle_folder();
}

Status UpdaterCore::install(const Offer& offer, std::span<const std::uint8_t> bytes) const {
  auto verified = verify_package(settings_.pubkey, offer.package.signature, bytes);
  if (!verified) return verified.error();

  std::error_code ec;
  if (install_dir().empty())
    return make_error(ErrorKind::kInstall, "the running application's folder cannot be found");
  fs::path bundle = fs::absolute(install_dir(), ec).lexically_normal();
  if (bundle.filename().empty()) bundle = bundle.parent_path();
  auto installed = check_bundle_folder(bundle, settings_.bundle_id, false);
  if (!installed) return installed.error();
  if (installed->package_managed) return package_manager_error();
  if (!fs::exists(bundle / kVersionFile, ec))
    return make_error(ErrorKind::kInstall,
                      "the running application is not an installed bundle that can be updated: " +
                          install_dir().string());
  auto running = parse_semver(settings_.current_version);
  if (!running) return make_error(ErrorKind::kConfig, running.error().message);

  SwapOptions options = swap_options_;
  // A bundle the user may not write beside (a system-wide install) is staged
  // in the temporary folder, and the privileged step copies it into place.
  const bool elevate = ::access(bundle.parent_path().c_str(), W_OK) != 0 && errno == EACCES;
  auto staging = elevate ? make_private_dir(fs::temp_directory_path(ec)) : make_staging_dir(bundle);
  if (!staging) return staging.error();
  StagingGuard guard{*staging};
  // The folder becomes the bundle's root: readable by everyone, as installed.
  fs::permissions(*staging,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);

  UnpackLimits limits{settings_.max_unpacked_bytes, settings_.max_entries};
  if (auto unpacked = unpack_tar_gz(bytes, *staging, limits); !unpacked) return unpacked.error();

  // The manifest is not signed, so a feed could offer an old signed package
  // as new; the bundle's own version settles it.
  auto packaged = bundle_version(*staging);
  if (!packaged) return packaged.error();
  if (!same_precedence(*packaged, offer.manifest.version) ||
      packaged->build != offer.manifest.version.build)
    return package_error("the update package is version " + packaged->to_string() +
                         ", not the offered " + offer.manifest.version.to_string());
  if (!(*packaged > *running))
    return package_error("the update package's version " + packaged->to_string() +
                         " is not newer than the running " + running->to_string());
  if (auto staged = check_bundle_folder(*staging, settings_.bundle_id, true); !staged)
    return staged.error();

  options.log = [this](const std::string& text) { log(LogLevel::kError, text); };
  options.copy_in = elevate;
  auto swapped = elevate ? swap_bundle_elevated(*staging, bundle, options)
                         : swap_bundle(*staging, bundle, options);
  if (!swapped) return swapped.error();
  return ok_status();
}

}  // namespace vqr::updater
