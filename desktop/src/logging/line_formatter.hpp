#pragma once

#include <spdlog/formatter.h>

#include <memory>
#include <string_view>

namespace vqr::desktop::logging {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; spdlog's critical reads as ERROR.
std::string_view level_name(spdlog::level::level_enum level);

// "[2025-03-07][09:05:01][target][INFO] message\n", the time of the record in
// UTC. The message passes through safe_log_text: one record is one line, and
// credentials in it are masked.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

}  // namespace vqr::desktop::logging
