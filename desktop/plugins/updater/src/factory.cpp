/*
 * Builds the updater service from its settings and tidies up after an interrupted install on the
 * way. Settings are checked first, so a bad endpoint or limit stops the start before anything on
 * disk is touched. The repair then runs on the finished core and reports trouble through the log,
 * so its errors do not keep the service from starting.
 */
#include <fcntl.h>
#include <unistd.h>

#include "minisign.hpp"
#include "owners.hpp"
#include "service.hpp"
#include "swap.hpp"

namespace vqr::updater {
namespace {

// Repairs only what an install left behind, where this process may write,
// the folders are safe and no install is at work: the lock keeps a repair
// from taking another run's staging folder for a leftover.
void repair_at_start(const UpdaterCore& core) {
  const auto bundle = core.install_dir();
  if (bundle.empty() || !bundle.is_absolute()) return;
  auto parent = BundleParent::open(bundle);
  // The write test goes through the open descriptor, so it asks about the very folder opened
  // above, even if the path changes meanwhile.
  if (!parent || !has_leftovers(*parent) || ::faccessat(parent->fd(), ".", W_OK, 0) != 0) return;
  auto log = [&core](const std::string& text) {
    if (core.settings().log) core.settings().log(LogLevel::kWarn, text);
  };
  if (auto safe = check_parent_owners(*parent, ::geteuid()); !safe)
    return log(safe.error().message + "; left as it is");
  if (auto locked = parent->lock(); !locked) return log(locked.error().message);
  repair_interrupted_swap(*parent, log);
}

}  // namespace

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
  // With a cap of 0, on_data would refuse the first byte of every body.
  if (settings.max_manifest_bytes == 0 || settings.max_package_bytes == 0)
    return make_error(ErrorKind::kConfig, "the updater's size limits must be positive");
  Transport transport;
  // Copied before `settings` is moved into the core on the next line.
  transport.ca_file = settings.ca_file;
  auto core = std::make_shared<UpdaterCore>(std::move(settings), std::move(transport));
  repair_at_start(*core);
  std::shared_ptr<ipc::PluginService> service =
      std::make_shared<UpdaterService>(std::move(core), std::move(resources), std::move(events));
  return service;
}

}  // namespace vqr::updater
