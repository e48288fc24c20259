#include "vqr/desktop/sync_config.hpp"

#include "settings/config_file.hpp"
#include "vqr/ipc/args.hpp"

namespace vqr::desktop {

std::filesystem::path config_path(const AppContext& app) {
  std::filesystem::path dir = app.data_dir();
  if (dir.empty()) return kConfigFileName;
  return dir / kConfigFileName;
}

std::uint8_t level_to_num(std::string_view name) {
  if (name == "error") return 0;
  if (name == "warn") return 1;
  if (name == "debug") return 3;
  return 2;
}

vqr::Expected<SyncConfig, ConfigFormatError> sync_config_from_json(const nlohmann::json& value) {
  if (!value.is_object()) {
    return vqr::Unexpected(ConfigFormatError{ipc::invalid_type(value, "struct SyncConfig")});
  }
  SyncConfig config;
  // Members are checked in key order, then the missing ones in record order,
  // so the message is the same whichever way the page orders its keys.
  auto log_level = value.find("logLevel");
  if (log_level != value.end()) {
    if (!log_level->is_string()) {
      return vqr::Unexpected(ConfigFormatError{ipc::invalid_type(*log_level, "a string")});
    }
    config.log_level = log_level->get<std::string>();
  }
  auto enabled = value.find("syncEnabled");
  if (enabled != value.end()) {
    if (!enabled->is_boolean()) {
      return vqr::Unexpected(ConfigFormatError{ipc::invalid_type(*enabled, "a boolean")});
    }
    config.sync_enabled = enabled->get<bool>();
  }
  auto freq = value.find("syncFreqSec");
  if (freq != value.end()) {
    std::string detail = ipc::check_u64(*freq, config.sync_freq_sec);
    if (!detail.empty()) return vqr::Unexpected(ConfigFormatError{std::move(detail)});
  }
  for (const char* key : {"syncEnabled", "syncFreqSec", "logLevel"}) {
    if (!value.contains(key)) {
      return vqr::Unexpected(ConfigFormatError{std::string("missing field `") + key + "`"});
    }
  }
  return config;
}

std::string config_file_text(const SyncConfig& config) {
  return std::string("{\n  \"syncEnabled\": ") + (config.sync_enabled ? "true" : "false") +
         ",\n  \"syncFreqSec\": " + std::to_string(config.sync_freq_sec) +
         ",\n  \"logLevel\": " + nlohmann::json(config.log_level).dump() + "\n}";
}

}  // namespace vqr::desktop
