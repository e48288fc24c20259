#pragma once

// The process-wide logging facility: records at info and above go to standard
// output and to "<product name>.log" in the per-user log directory, each as
// one line "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC. The file
// never grows past kLogFileLimit bytes: when a line would pass it, the file is
// deleted and begun anew.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "vqr/base/expected.hpp"

namespace spdlog {
class logger;
}

namespace vqr::desktop {

inline constexpr std::uint64_t kLogFileLimit = 40000;

// Why installation failed. The shell reports it and exits with status 101.
struct LogInstallError {
  enum class Kind { CreateDirectory, OpenFile };
  Kind kind;
  std::filesystem::path path;
  std::error_code code;
  std::string detail;  // set instead of `code` when the path is not what a log may be

  // "cannot create log directory <path>: <reason> (os error N)",
  // "cannot open log file <path>: <reason> (os error N)", or with the detail
  // in place of the system's reason.
  std::string display() const;
};

// The log file's name: the product name with ".log".
std::string log_file_name();

// Creates `log_dir` (with its parents) when missing, opens the log file for
// appending and makes the result the process's logger. Call once, at start,
// before any record that should not be lost; a second call replaces the
// targets. Thread-safe towards loggers already handed out. The console
// target is standard output unless `console` names another stream.
vqr::Status<LogInstallError> install_logging(const std::filesystem::path& log_dir,
                                             std::FILE* console = stdout);

// A URI as a log line may show it: scheme, host, port and path, without the
// user information, query and fragment, which may carry credentials. A URI
// without "//" after its scheme (mailto:, javascript:, data:) shows only its
// scheme and ":…"; text that does not start with a scheme shows as
// "(unreadable uri)".
std::string loggable_uri(std::string_view uri);

// A logger whose lines name `target` (usually the component's module path,
// e.g. "vqr_desktop::shell"). It writes through the installed targets; before
// installation its records are lost. Any thread may log; a record never
// throws towards the caller.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

}  // namespace vqr::desktop
