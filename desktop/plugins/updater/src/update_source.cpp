/*
 * Answers whether a package manager updates the installation, taking the running bundle's folder
 * when no install folder is set.
 */
#include "bundle_folder.hpp"
#include "vqr/updater/updater.hpp"

namespace vqr::updater {

bool package_manager_updates(const UpdaterSettings& settings) {
  const auto folder = settings.install_dir.empty() ? running_bundle_folder() : settings.install_dir;
  return updated_by_package_manager(folder, settings.bundle_id);
}

}  // namespace vqr::updater
