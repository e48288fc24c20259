/*
 * Reads the installation's settings file and gives a server origin and a proxy in one normal form,
 * or a single reason why the file is ignored. read_install_config checks who may write the file
 * and its folder, then reads a limited amount, then parses; the first failed check ends the read,
 * and the config is set only after every key has passed. The URL helpers rebuild each address from
 * scheme, lower-case host and port. A missing file is not an issue and is returned without one.
 */
#include "vqr/desktop/install_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vqr::desktop {

namespace {

using Kind = InstallConfigIssue::Kind;

// Closes the descriptor on every early return of the reader. Do not copy it: each copy would close
// the same descriptor.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Expects lower case, which parse_authority provides. The limits of 253 and 63 characters are
// those of DNS names and labels.
bool is_name_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // `<=` gives a trailing dot one more round: for "a." the second label starts at 2, is empty and
  // fails. For "a.b" the last label ends at 3, `start` becomes 4 and the loop ends.
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        }))
      return false;
    start = dot + 1;
  }
  return true;
}

// Checks the shape, not the full address grammar. The shortest text that passes is "[::]".
bool is_ipv6_literal(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inside = host.substr(1, host.size() - 2);
  return std::count(inside.begin(), inside.end(), ':') >= 2 &&
         std::all_of(inside.begin(), inside.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
         });
}

// "host[:port]" after the scheme, in lower case; the port 1..65535 when given.
struct Authority {
  std::string host;
  std::optional<unsigned> port;
};

std::optional<Authority> parse_authority(std::string_view text) {
  // One closing slash is accepted; "host//" still holds a slash afterwards and is refused.
  // Refusing '@' keeps user names and passwords out of the result.
  if (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty() || text.find_first_of("/?#@\\ \t\r\n") != std::string_view::npos) return {};
  Authority out;
  std::string_view host = text;
  const std::size_t colon = text.rfind(':');
  // A colon with a ']' after it belongs to an IPv6 address. In "[::1]" the last colon is at 2 and
  // the bracket at 4, so there is no port; in "[::1]:8443" the last colon is at 5 and starts the
  // port.
  if (colon != std::string_view::npos && text.find(']', colon) == std::string_view::npos) {
    host = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    // Five digits at most keep stoul in range, and refusing a leading zero also rules out port 0.
    // 99999 passes here and fails the range check.
    if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {};
    const unsigned port = static_cast<unsigned>(std::stoul(std::string(digits)));
    if (port > 65535) return {};
    out.port = port;
  }
  out.host = lower(host);
  if (!is_name_host(out.host) && !is_ipv6_literal(out.host)) return {};
  return out;
}

std::optional<std::string> normal_proxy(std::string_view text) {
  const std::string lowered = lower(text.substr(0, std::min<std::size_t>(text.size(), 10)));
  for (std::string_view scheme : {"http://", "https://", "socks5://", "socks5h://"}) {
    if (!lowered.starts_with(scheme)) continue;
    const auto authority = parse_authority(text.substr(scheme.size()));
    if (!authority) return {};
    std::string out = std::string(scheme) + authority->host;
    if (authority->port) out += ":" + std::to_string(*authority->port);
    return out;
  }
  return {};
}

std::string os_reason(int error) { return std::strerror(error); }

// The file and the folder it sits in must be the owner's and nobody else's to
// write: whoever may write either decides which server gets the agents'
// passwords.
std::optional<InstallConfigIssue> unsafe(const struct stat& st, const std::filesystem::path& path,
                                         std::string_view what, uid_t owner) {
  if (st.st_uid != owner)
    return InstallConfigIssue{Kind::kWrongOwner, path,
                              std::string(what) + " belongs to user " + std::to_string(st.st_uid) +
                                  ", not " + (owner == 0 ? "root" : std::to_string(owner))};
  // Mode 664 has the group write bit and is refused; 644 passes. The message builds the octal
  // digits one by one, since to_string writes decimal.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return InstallConfigIssue{Kind::kWritable, path,
                              std::string(what) + " may be written by group or others (mode " +
                                  std::to_string((st.st_mode >> 6) & 7) +
                                  std::to_string((st.st_mode >> 3) & 7) +
                                  std::to_string(st.st_mode & 7) + ")"};
  return std::nullopt;
}

}  // namespace

std::string InstallConfigIssue::display() const {
  return "ignoring " + path.string() + ": " + detail;
}

std::optional<std::string> normal_https_origin(std::string_view text) {
  if (lower(text.substr(0, std::min<std::size_t>(text.size(), 8))) != "https://") return {};
  const auto authority = parse_authority(text.substr(8));
  if (!authority) return {};
  std::string out = "https://" + authority->host;
  if (authority->port && *authority->port != 443) out += ":" + std::to_string(*authority->port);
  return out;
}

InstallConfigRead read_install_config(const std::filesystem::path& path, uid_t owner) {
  InstallConfigRead read;
  read.path = path;
  // Returns a copy of `read`, so `found` must be set before this is called.
  auto ignore = [&](Kind kind, std::string detail) {
    read.ignored = InstallConfigIssue{kind, path, std::move(detail)};
    return read;
  };
  // O_NOFOLLOW makes a link in the last place fail with ELOOP. O_NONBLOCK keeps a named pipe from
  // holding up the open until a writer comes; the regular-file test then refuses it.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) {
    if (errno == ENOENT) return read;
    read.found = true;
    if (errno == ELOOP) return ignore(Kind::kUnreadable, "it is a symbolic link");
    return ignore(Kind::kUnreadable, "cannot open it: " + os_reason(errno));
  }
  read.found = true;
  struct stat st {};
  // Asks the descriptor, not the path, so the checks concern the very file that is read below.
  if (::fstat(file.fd, &st) != 0)
    return ignore(Kind::kUnreadable, "cannot read its status: " + os_reason(errno));
  if (!S_ISREG(st.st_mode)) return ignore(Kind::kNotAFile, "it is not a regular file");
  if (auto issue = unsafe(st, path, "the file", owner)) {
    read.ignored = std::move(issue);
    return read;
  }
  struct stat folder {};
  // A bare file name has an empty parent, which stands for the current folder.
  const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (::lstat(parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
    return ignore(Kind::kUnreadable, "its folder " + parent.string() + " is not a real folder");
  // The issue carries the settings file's path; the folder is named in the detail.
  if (auto issue = unsafe(folder, path, "its folder " + parent.string(), owner)) {
    read.ignored = std::move(issue);
    return read;
  }
  // Refuses an oversized file before reading it. The loop tests the limit again because the file
  // can grow meanwhile, so `text` passes the limit by at most one buffer.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInstallConfigBytes)
    return ignore(Kind::kTooLarge,
                  "it is larger than " + std::to_string(kMaxInstallConfigBytes) + " bytes");

  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ignore(Kind::kUnreadable, "cannot read it: " + os_reason(errno));
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxInstallConfigBytes)
      return ignore(Kind::kTooLarge,
                    "it is larger than " + std::to_string(kMaxInstallConfigBytes) + " bytes");
  }

  // `false` turns exceptions off; invalid JSON comes back as a discarded value.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return ignore(Kind::kMalformed, "it is not valid JSON");
  if (!json.is_object()) return ignore(Kind::kMalformed, "it is not a JSON object");
  InstallConfig config;
  // One bad key rejects the whole file, so half of its settings are never used. Neither key is
  // required: {} gives a config with both left empty.
  for (const auto& [key, value] : json.items()) {
    if (key != "apiOrigin" && key != "proxy")
      return ignore(Kind::kMalformed,
                    "unknown key \"" + key + "\" (known: \"apiOrigin\", \"proxy\")");
    if (!value.is_string()) return ignore(Kind::kMalformed, "\"" + key + "\" is not a string");
    const auto& given = value.get_ref<const std::string&>();
    if (key == "apiOrigin") {
      config.api_origin = normal_https_origin(given);
      if (!config.api_origin)
        return ignore(Kind::kBadOrigin,
                      "\"apiOrigin\" is not an https origin such as https://server.example:8443");
    } else {
      // A password here would be readable by every account on the machine.
      if (given.find('@') != std::string::npos)
        return ignore(Kind::kBadProxy, "\"proxy\" must not hold a user name or password");
      config.proxy = normal_proxy(given);
      if (!config.proxy)
        return ignore(Kind::kBadProxy,
                      "\"proxy\" is not a proxy URL such as http://proxy.example:3128");
    }
  }
  read.config = std::move(config);
  return read;
}

}  // namespace vqr::desktop
