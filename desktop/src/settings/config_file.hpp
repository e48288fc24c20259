#pragma once

// Reading a SyncConfig from a command argument, and the settings file itself.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "vqr/base/expected.hpp"
#include "vqr/desktop/sync_config.hpp"

namespace vqr::desktop {

// Why a JSON value is not a SyncConfig: "missing field `syncFreqSec`",
// "invalid type: string \"60\", expected u64", ...
struct ConfigFormatError {
  std::string message;

  const std::string& display() const { return message; }
};

// Why the settings file could not be written or read.
struct ConfigFileError {
  std::error_code code;  // empty for text that is not UTF-8 and for `reason`
  std::string reason;    // why the path holds no settings file: a link, a FIFO, too large

  // "<system reason> (os error N)", "stream did not contain valid UTF-8", or
  // the reason.
  std::string display() const;
};

// The most the settings file is read: its record is a few dozen bytes.
inline constexpr std::size_t kConfigFileLimit = 64 * 1024;

// All three keys are required with their types; other members are ignored.
vqr::Expected<SyncConfig, ConfigFormatError> sync_config_from_json(const nlohmann::json& value);

// The file's exact text: indented by two spaces, members in record order, no
// final newline.
std::string config_file_text(const SyncConfig& config);

// Replaces the file whole: a temporary file in the same directory is written,
// flushed and renamed over it, so readers see the old or the new text, never
// a mix. The directory is not created.
vqr::Status<ConfigFileError> write_config_file(const std::filesystem::path& path,
                                               const SyncConfig& config);

// The file's text, which must be UTF-8, from a regular file of at most
// kConfigFileLimit bytes; a link is not followed and a FIFO never waited on.
vqr::Expected<std::string, ConfigFileError> read_config_file(const std::filesystem::path& path);

}  // namespace vqr::desktop
