#pragma once

// The "updater" plug-in service: "plugin:updater|check", "|download",
// "|install" and "|download_and_install". Checks the release feed, downloads
// and verifies a minisign-signed package and swaps it in for the installed
// bundle. The running process is never restarted.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vqr/ipc/plugin.hpp"
#include "vqr/updater/result.hpp"

namespace vqr::updater {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
using LogFn = std::function<void(LogLevel, const std::string&)>;

struct UpdaterSettings {
  // Tried in order. Each must be https; placeholders {{current_version}},
  // {{target}}, {{arch}} and {{bundle_type}} are filled in per request.
  std::vector<std::string> endpoints;
  // Base64 of a whole minisign public-key file.
  std::string pubkey;
  // A PEM file of the only authorities trusted for the feed and the package,
  // in place of the system's. Empty outside test builds.
  std::string ca_file;
  // The running version, a semantic version ("0.1.1").
  std::string current_version;
  // The installed bundle: the folder of its own `cmake --install` fills
  // (the executable, the version file, the marker). Empty means the running
  // executable's folder.
  std::filesystem::path install_dir;
  // The bundle identifier the installed folder's marker must name.
  std::string bundle_id;
  // The updater's own folder under the per-user data folder, where it
  // remembers the highest version it installed. Empty: nothing is remembered.
  std::filesystem::path state_dir;
  // Where failures and warnings go; may be empty. Called from worker threads.
  LogFn log;
  // Where a package is kept while it is downloaded and installed, in a
  // private folder of its own that is gone again at once. Empty: state_dir,
  // or the system's temporary folder when that is empty too.
  std::filesystem::path download_dir;
  // Development builds and tests only: the feed and the package may be on
  // loopback or private addresses.
  bool allow_local_addresses = false;
  // The proxy every request goes through; empty: none. The environment's
  // *_proxy variables are never used.
  std::string proxy;
  // Upper bounds on what the feed and the package may make us hold or write.
  std::size_t max_manifest_bytes = 1u << 20;
  std::size_t max_package_bytes = 512u << 20;
  std::size_t max_unpacked_bytes = std::size_t{2} << 30;
  std::size_t max_entries = 100000;
};

// The settings fixed at build time: the two endpoints, the public key and
// the project's version; the install folder is left to be derived.
UpdaterSettings build_settings();

// Whether the installed bundle (`settings.install_dir`, or the running
// executable's folder) is the system package manager's to update: check and
// install then refuse, and the page need not offer them.
bool package_manager_updates(const UpdaterSettings& settings);

// The version file every bundle carries, relative to the bundle's root. The
// installer reads it from the unpacked package before swapping.
inline const std::filesystem::path kVersionFile = "version";

// Builds the service. Fails with a kConfig error, before anything is
// requested, when an endpoint does not use https. Also repairs a bundle left
// half-moved by an install that was cut off. The returned service is
// thread-safe; it runs each command on a thread of its own and sends download
// events through `events`.
Result<std::shared_ptr<ipc::PluginService>> make_updater_service(
    UpdaterSettings settings, std::shared_ptr<ipc::ResourceTable> resources,
    std::shared_ptr<ipc::EventSink> events);

}  // namespace vqr::updater
