#include "stage.hpp"

#include <fstream>

#include "bundle_folder.hpp"
#include "vqr/updater/updater.hpp"

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

Error package_error(std::string text) { return make_error(ErrorKind::kPackage, std::move(text)); }

struct StagingGuard {
  fs::path path;
  ~StagingGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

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

Status stage_and_swap(std::span<const std::uint8_t> bytes, const fs::path& bundle,
                      std::string_view bundle_id, const SemVer& offered, const SemVer& running,
                      const UnpackLimits& limits, const SwapOptions& options) {
  auto staging = make_staging_dir(bundle);
  if (!staging) return staging.error();
  StagingGuard guard{*staging};
  std::error_code ec;
  // The folder becomes the bundle's root: readable by everyone, as installed.
  fs::permissions(*staging,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);

  if (auto unpacked = unpack_tar_gz(bytes, *staging, limits); !unpacked) return unpacked.error();

  // The signed comment already names the version; the bundle's own file
  // must agree, or the bundle would call itself something else once installed.
  auto packaged = bundle_version(*staging);
  if (!packaged) return packaged.error();
  if (!same_precedence(*packaged, offered) || packaged->build != offered.build)
    return package_error("the update package is version " + packaged->to_string() +
                         ", not the offered " + offered.to_string());
  if (!(*packaged > running))
    return package_error("the update package's version " + packaged->to_string() +
                         " is not newer than the running " + running.to_string());
  if (auto marked = check_bundle_folder(*staging, bundle_id, true); !marked) return marked.error();

  if (auto flushed = sync_tree(*staging); !flushed) return flushed.error();
  if (options.after_unpack) options.after_unpack();
  return swap_bundle(*staging, bundle, options);
}

}  // namespace vqr::updater
