#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <string>
#include <unordered_map>

#include "logging/capped_file_sink.hpp"
#include "logging/line_formatter.hpp"
#include "logging/targets.hpp"
#include "vqr/base/mutex.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/desktop/private_files.hpp"
#include "vqr/ipc/reply.hpp"

namespace vqr::desktop {

namespace {

struct Installed {
  base::Mutex mu;
  std::vector<spdlog::sink_ptr> sinks VQR_GUARDED_BY(mu);
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers VQR_GUARDED_BY(mu);
};

Installed& installed() {
  static Installed* state = new Installed();  // outlives every static that might log at exit
  return *state;
}

std::string os_reason(const std::error_code& code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace

std::string LogInstallError::display() const {
  const char* what =
      kind == Kind::CreateDirectory ? "cannot create log directory " : "cannot open log file ";
  return what + path.string() + ": " + (detail.empty() ? os_reason(code) : detail);
}

std::string log_file_name() { return std::string(VQR_PRODUCT_NAME) + ".log"; }

namespace logging {

vqr::Expected<std::vector<spdlog::sink_ptr>, LogInstallError> open_targets(
    const std::filesystem::path& log_dir, std::FILE* console) {
  if (auto made = make_private_dir(log_dir); !made) {
    return vqr::Unexpected(LogInstallError{
        LogInstallError::Kind::CreateDirectory, log_dir, {}, made.error().display()});
  }
  auto file = CappedFileSink::open(log_dir / log_file_name(), kLogFileLimit);
  if (!file) return vqr::Unexpected(std::move(file).error());
  auto out =
      std::make_shared<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(console);
  out->set_formatter(std::make_unique<LineFormatter>());
  return std::vector<spdlog::sink_ptr>{out, std::move(file).value()};
}

std::shared_ptr<spdlog::logger> make_logger(std::string_view target,
                                            const std::vector<spdlog::sink_ptr>& sinks) {
  auto logger = std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  return logger;
}

}  // namespace logging

vqr::Status<LogInstallError> install_logging(const std::filesystem::path& log_dir,
                                             std::FILE* console) {
  auto sinks = logging::open_targets(log_dir, console);
  // Returns before the shared state is touched, so a failed second install leaves the earlier
  // sinks in use.
  if (!sinks) return vqr::Unexpected(std::move(sinks).error());
  auto& state = installed();
  std::shared_ptr<spdlog::logger> main;
  {
    base::MutexLock lk(state.mu);
    state.sinks = std::move(sinks).value();
    // Cached loggers hold the previous sinks; dropping them makes logger_for build new ones.
    // Loggers already handed out keep the old sinks.
    state.loggers.clear();
    main = logging::make_logger("vqr_desktop_lib", state.sinks);
    state.loggers.emplace("vqr_desktop_lib", main);
  }
  spdlog::set_default_logger(main);
  // Looks the logger up at each call, so it follows a later install. The text is passed as an
  // argument because braces in it would otherwise be read as format fields.
  ipc::set_fault_log([](std::string_view text) { logger_for("vqr_ipc")->error("{}", text); });
  return vqr::Unit{};
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  auto& state = installed();
  base::MutexLock lk(state.mu);
  // Not cached, so the same target gets a working logger once sinks are installed.
  if (state.sinks.empty()) return logging::make_logger(target, {});
  std::string key(target);
  auto it = state.loggers.find(key);
  if (it == state.loggers.end()) {
    it = state.loggers.emplace(key, logging::make_logger(target, state.sinks)).first;
  }
  return it->second;
}

}  // namespace vqr::desktop
