/*
 * Turns one spdlog record into one line of text: UTC time, logger name, level and the masked,
 * escaped message.
 */
#include "logging/line_formatter.hpp"

#include <ctime>
#include <iterator>

#include "logging/safe_text.hpp"

namespace vqr::desktop::logging {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    // These are not severities of a record. With no default label, the compiler can warn about an
    // enumerator that lacks a case.
    case spdlog::level::off:
    case spdlog::level::n_levels:
      break;
  }
  return "INFO";
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::time_t seconds = spdlog::log_clock::to_time_t(msg.time);
  std::tm utc{};
  // Fills a local tm, so threads do not share gmtime's static buffer. Years count from 1900 and
  // months from 0: 125 and 2 print as 2025-03.
  gmtime_r(&seconds, &utc);
  const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  const std::string text = safe_log_text(std::string_view(msg.payload.data(), msg.payload.size()));
  fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, target, level_name(msg.level), text);
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  // There is no state to copy, so a new object formats the same.
  return std::make_unique<LineFormatter>();
}

}  // namespace vqr::desktop::logging
