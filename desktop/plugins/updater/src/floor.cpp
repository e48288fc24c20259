#include "core.hpp"
#include "stage.hpp"
#include "state.hpp"

namespace vqr::updater {

// Nothing at or below the floor is an update: not the running version, not
// the version of the bundle on disk (an update installed since this process
// started, or one the state file does not know of), not the highest version
// this updater remembers installing. A state file that cannot be read is no
// reason to forget the bundle's own version.
Result<SemVer> UpdaterCore::version_floor() const {
  auto running = parse_semver(settings_.current_version);
  if (!running)
    return make_error(ErrorKind::kConfig,
                      "the running version is not a semantic version: " + running.error().message);
  SemVer floor = *running;
  auto raise = [&floor](const SemVer& v) {
    if (v > floor) floor = v;
  };
  const auto bundle = install_dir();
  auto on_disk = bundle.empty() ? Result<SemVer>(make_error(ErrorKind::kInstall, "no bundle"))
                                : bundle_version(bundle);
  if (on_disk) raise(*on_disk);
  auto remembered = highest_installed(settings_.state_dir);
  if (!remembered) {
    if (!on_disk)
      return make_error(ErrorKind::kInstall,
                        remembered.error().message +
                            ", and the installed bundle names no version to read in its place");
    log(LogLevel::kWarn, remembered.error().message + "; read as the installed bundle's version " +
                             on_disk->to_string());
  } else if (*remembered) {
    raise(**remembered);
  }
  return floor;
}

}  // namespace vqr::updater
