#include "minisign.hpp"
#include "service.hpp"
#include "swap.hpp"

namespace vqr::updater {

UpdaterSettings build_settings() {
  UpdaterSettings settings;
  settings.endpoints = {VQR_UPDATE_ENDPOINT_1, VQR_UPDATE_ENDPOINT_2};
  settings.pubkey = VQR_UPDATE_PUBKEY;
  settings.current_version = VQR_VERSION;
  settings.bundle_id = VQR_BUNDLE_ID;
  return settings;
}

Result<std::shared_ptr<ipc::PluginService>> make_updater_service(
    UpdaterSettings settings, std::shared_ptr<ipc::ResourceTable> resources,
    std::shared_ptr<ipc::EventSink> events) {
  for (const auto& endpoint : settings.endpoints)
    if (!is_https(endpoint))
      return make_error(ErrorKind::kConfig,
                        "The configured updater endpoint must use a secure protocol like `https`.");
  if (settings.max_manifest_bytes == 0 || settings.max_package_bytes == 0)
    return make_error(ErrorKind::kConfig, "the updater's size limits must be positive");
  Transport transport;
  transport.ca_file = settings.ca_file;
  auto core = std::make_shared<UpdaterCore>(std::move(settings), std::move(transport));
  const auto bundle = core->install_dir();
  std::error_code ec;
  if (!bundle.empty() && (std::filesystem::exists(bundle / kVersionFile, ec) ||
                          std::filesystem::is_directory(backup_path(bundle), ec))) {
    auto log = core->settings().log;
    repair_interrupted_swap(bundle, [log](const std::string& text) {
      if (log) log(LogLevel::kWarn, text);
    });
  }
  std::shared_ptr<ipc::PluginService> service =
      std::make_shared<UpdaterService>(std::move(core), std::move(resources), std::move(events));
  return service;
}

}  // namespace vqr::updater
