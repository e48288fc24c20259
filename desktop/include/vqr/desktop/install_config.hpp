#pragma once

// The installation's own settings, kept by the machine's administrator in a
// root-owned file: which server the workbench talks to, and through which
// proxy. A missing file leaves the build's defaults; a file that is not safe
// to trust or cannot be read is ignored as a whole, and the reason is logged.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vqr::desktop {

inline constexpr const char* kInstallConfigPath = "/etc/qarvel-workbench/config.json";

struct InstallConfig {
  // "https://host" or "https://host:port", host in lower case, no default port.
  std::optional<std::string> api_origin;
  // "scheme://host[:port]" with scheme http, https, socks5 or socks5h.
  std::optional<std::string> proxy;
};

// Why a file was ignored.
struct InstallConfigIssue {
  enum class Kind {
    kUnreadable,  // open or read failed (a link in its place included)
    kNotAFile,    // not a regular file
    kWrongOwner,  // the file or its folder does not belong to root
    kWritable,    // the file or its folder may be written by group or others
    kTooLarge,    // larger than kMaxInstallConfigBytes
    kMalformed,   // not a JSON object, an unknown key, a value not a string
    kBadOrigin,   // "apiOrigin" is not an https origin
    kBadProxy,    // "proxy" is not a proxy URL without credentials
  };
  Kind kind;
  std::filesystem::path path;
  std::string detail;

  // The log line: "ignoring <path>: <why>".
  std::string display() const;
};

inline constexpr std::size_t kMaxInstallConfigBytes = 64 * 1024;

struct InstallConfigRead {
  std::filesystem::path path;
  bool found = false;  // a file (or something else) was at the path
  InstallConfig config;
  std::optional<InstallConfigIssue> ignored;
};

// Reads `path` when the file and its folder belong to `owner` (root outside
// tests) and neither may be written by group or others. Never follows a link
// in the file's place. Returns an empty config for a missing file.
InstallConfigRead read_install_config(const std::filesystem::path& path, uid_t owner = 0);

// The normal form of an https origin, or nothing when `text` is not one:
// a scheme, a host (name, IPv4 or bracketed IPv6) and an optional port, with
// at most a trailing "/" and nothing else (no user, path, query or fragment).
std::optional<std::string> normal_https_origin(std::string_view text);

}  // namespace vqr::desktop
