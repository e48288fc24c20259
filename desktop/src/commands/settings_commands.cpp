/*
 * Saves and reads back the sync settings and keeps the running log level in step. Saving checks
 * the JSON, writes the file and then updates the shared level. Reading returns the file's JSON
 * without that check, and the third command changes the level in memory while leaving the file
 * alone.
 */
#include "commands/settings_commands.hpp"

#include <filesystem>
#include <system_error>

#include "vqr/desktop/sync_config.hpp"
#include "vqr/ipc/json_text.hpp"

namespace vqr::desktop {

vqr::Expected<nlohmann::json, SetConfigError> sync_set_config(const SetConfigArgs& args,
                                                              CommandEnv& env) {
  auto config = sync_config_from_json(args.config);
  if (!config) return vqr::Unexpected(SetConfigError(std::move(config).error()));
  // A failed write returns before the level below is touched, so the running level does not get
  // ahead of the file.
  auto written = write_config_file(config_path(env.app), *config);
  if (!written) return vqr::Unexpected(SetConfigError(std::move(written).error()));
  env.state.log_level.store(level_to_num(config->log_level), std::memory_order_relaxed);
  return nullptr;
}

vqr::Expected<nlohmann::json, ConfigFileError> sync_get_config(const NoArgs&, CommandEnv& env) {
  const std::filesystem::path path = config_path(env.app);
  std::error_code ec;
  // A file that is absent, or whose presence cannot be checked, answers with these defaults
  // instead of an error.
  if (!std::filesystem::exists(path, ec) || ec) {
    return nlohmann::json{{"logLevel", "info"}, {"syncEnabled", true}, {"syncFreqSec", 30}};
  }
  auto text = read_config_file(path);
  if (!text) return vqr::Unexpected(std::move(text).error());
  // Whatever JSON the file holds comes back as it is; text that is not JSON
  // reads as null.
  auto parsed = ipc::parse_bounded(*text);
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

nlohmann::json sync_set_log_level(const LogLevelArgs& args, CommandEnv& env) {
  env.state.log_level.store(level_to_num(args.level), std::memory_order_relaxed);
  return nullptr;
}

}  // namespace vqr::desktop
