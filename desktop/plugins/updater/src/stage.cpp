#include "stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle_folder.hpp"
#include "vqr/updater/updater.hpp"

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

Error package_error(std::string text) { return make_error(ErrorKind::kPackage, std::move(text)); }

struct StagingGuard {
  const BundleParent& parent;
  std::string name;
  ~StagingGuard() { remove_tree_at(parent.fd(), name); }
};

}  // namespace

Result<SemVer> bundle_version(const fs::path& bundle) {
  const auto missing =
      package_error("the update package holds no version file (" + kVersionFile.string() + ")");
  // Never a link, a FIFO or a device: opening one could follow it or hang.
  const int fd = ::open((bundle / kVersionFile).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return missing;
  struct stat st;
  char text[256];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return missing;
  std::string line(text, static_cast<std::size_t>(n));
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  auto version = parse_semver(line);
  if (!version) return package_error("the update package's version file is not valid: " + line);
  return version;
}

Status stage_and_swap(std::span<const std::uint8_t> bytes, const BundleParent& parent,
                      std::string_view bundle_id, const SemVer& offered, const SemVer& floor,
                      const UnpackLimits& limits, const SwapOptions& options) {
  auto made = make_staging_dir(parent);
  if (!made) return made.error();
  StagingGuard guard{parent, *made};
  // The folder becomes the bundle's root: readable by everyone, as installed.
  if (::fchmodat(parent.fd(), made->c_str(), 0755, 0) != 0)
    return make_error(ErrorKind::kInstall, "failed to create temporary directory");
  // By path from here: the folders above are known to be safe and the
  // staging folder is this run's own.
  const fs::path staging = parent.path() / *made;

  if (auto unpacked = unpack_tar_gz(bytes, staging, limits); !unpacked) return unpacked.error();

  // The signed comment already names the version; the bundle's own file
  // must agree, or the bundle would call itself something else once installed.
  auto packaged = bundle_version(staging);
  if (!packaged) return packaged.error();
  if (!same_precedence(*packaged, offered) || packaged->build != offered.build)
    return package_error("the update package is version " + packaged->to_string() +
                         ", not the offered " + offered.to_string());
  if (!(*packaged > floor))
    return package_error("the update package's version " + packaged->to_string() +
                         " is not newer than " + floor.to_string() +
                         ", the version running or installed");
  auto marked = check_bundle_folder(staging, bundle_id, true);
  if (!marked) return marked.error();
  // Installed, it would turn self-update off for good: a package for the
  // system's package manager is never swapped in by the updater.
  if (marked->package_managed)
    return package_error(
        "the update package is marked as updated by the system's package manager; "
        "the updater does not install it");

  if (auto flushed = sync_tree(staging); !flushed) return flushed.error();
  if (options.after_unpack) options.after_unpack();
  return swap_bundle(parent, *made, options);
}

}  // namespace vqr::updater
