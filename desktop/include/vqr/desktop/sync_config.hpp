#pragma once

// The host's copy of the UI's sync and log settings, and the file that keeps it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vqr/desktop/app_context.hpp"

namespace vqr::desktop {

struct SyncConfig {
  bool sync_enabled = true;          // "syncEnabled"
  std::uint64_t sync_freq_sec = 30;  // "syncFreqSec"
  std::string log_level = "info";    // "logLevel"

  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

inline constexpr const char* kConfigFileName = "vqr_sync_config.json";

// <data dir>/vqr_sync_config.json, or the bare file name (relative to the
// working directory) when the data directory is unknown. Never fails.
std::filesystem::path config_path(const AppContext& app);

// "error" 0, "warn" 1, "info" 2, "debug" 3, compared byte for byte; any other
// name 2.
std::uint8_t level_to_num(std::string_view name);

}  // namespace vqr::desktop
