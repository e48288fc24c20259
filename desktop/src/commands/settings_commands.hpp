/*
 * Declares how the settings commands take their arguments and report failure: each argument struct
 * names its JSON key in fields(), and the two setters answer JSON null on success.
 */
#pragma once

// The settings-file and log-level commands. They never wait on the store.

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <variant>

#include "commands/binder.hpp"
#include "settings/config_file.hpp"

namespace vqr::desktop {

struct SetConfigArgs {
  nlohmann::json config;  // checked by sync_config_from_json
  static constexpr auto fields() { return std::tuple{arg("config", &SetConfigArgs::config)}; }
};

struct LogLevelArgs {
  std::string level;
  static constexpr auto fields() { return std::tuple{arg("level", &LogLevelArgs::level)}; }
};

using SetConfigError = std::variant<ConfigFormatError, ConfigFileError>;

// Fails with ConfigFormatError before anything is written, or with ConfigFileError when the write
// fails; the log level stays as it was in both cases.
vqr::Expected<nlohmann::json, SetConfigError> sync_set_config(const SetConfigArgs& args,
                                                              CommandEnv& env);
vqr::Expected<nlohmann::json, ConfigFileError> sync_get_config(const NoArgs& args, CommandEnv& env);
nlohmann::json sync_set_log_level(const LogLevelArgs& args, CommandEnv& env);

}  // namespace vqr::desktop
