#include <filesystem>
#include <system_error>

#include "commands/commands.hpp"
#include "json_text.hpp"
#include "settings/config_file.hpp"
#include "vqr/desktop/sync_config.hpp"

namespace vqr::desktop {

Reply sync_set_config(const ArgReader& args, CommandEnv& env) {
  auto value = args.value("config");
  if (!value) return Reply::failure(value.error().display());
  auto config = sync_config_from_json(*value);
  if (!config) return Reply::failure(config.error().message);
  auto written = write_config_file(config_path(env.app), *config);
  if (!written) return Reply::failure(written.error().display());
  env.state.log_level.store(level_to_num(config->log_level), std::memory_order_relaxed);
  return Reply::success(nullptr);
}

Reply sync_get_config(const ArgReader&, CommandEnv& env) {
  const std::filesystem::path path = config_path(env.app);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) {
    return Reply::success({{"logLevel", "info"}, {"syncEnabled", true}, {"syncFreqSec", 30}});
  }
  auto text = read_config_file(path);
  if (!text) return Reply::failure(text.error().display());
  // Whatever JSON the file holds comes back as it is; text that is not JSON
  // reads as null.
  auto parsed = parse_bounded(*text);
  return Reply::success(parsed ? std::move(*parsed) : nlohmann::json(nullptr));
}

Reply sync_set_log_level(const ArgReader& args, CommandEnv& env) {
  auto level = args.string("level");
  if (!level) return Reply::failure(level.error().display());
  env.state.log_level.store(level_to_num(*level), std::memory_order_relaxed);
  return Reply::success(nullptr);
}

}  // namespace vqr::desktop
