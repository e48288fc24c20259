#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "vqr/desktop/logging.hpp"

namespace vqr::desktop::logging {

// Appends lines to one file and keeps it within `limit` bytes by deleting it
// and starting a new one whenever the next line would pass the limit. A line
// longer than the limit is written alone into a fresh file. A line that
// cannot be written (a full disk) is dropped whole, never left cut, and the
// next line tries again; the first line written after a loss is preceded by
// one that says how many were lost and why.
//
// spdlog's base sink owns and takes the mutex of the type it is given, out
// of the lock analysis's sight.
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens `path` for appending (creating it) and takes its size as the
  // count; a file already at or over the limit is begun anew.
  static vqr::Expected<std::shared_ptr<CappedFileSink>, LogInstallError> open(
      std::filesystem::path path, std::uint64_t limit);

  ~CappedFileSink() override;

  // Bytes in the file as this sink counts them.
  std::uint64_t size();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  CappedFileSink(std::filesystem::path path, std::uint64_t limit, int fd, std::uint64_t size);
  void start_new_file();
  // Appends the whole line, rotating first when it would pass the limit; a
  // failed write is undone. false when the line is not in the file.
  bool write_line(const spdlog::memory_buf_t& line);

  const std::filesystem::path path_;
  const std::uint64_t limit_;
  int fd_;
  std::uint64_t size_;
  std::uint64_t dropped_ = 0;  // lines lost since the last one written
  int drop_errno_ = 0;
};

}  // namespace vqr::desktop::logging
