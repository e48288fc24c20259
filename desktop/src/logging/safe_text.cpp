#include "logging/safe_text.hpp"

#include <array>
#include <cctype>

namespace vqr::desktop::logging {

namespace {

// Keys whose values are credentials; compared without regard to case. A
// hand-written scan rather than a regular expression: log lines may be tens
// of kilobytes, and backtracking matchers recurse per character.
constexpr std::array<std::string_view, 11> kSecretKeys = {
    "proxy-authorization",   "authorization", "set-cookie",   "cookie",
    "cloudplatformpassword", "password",      "access_token", "accesstoken",
    "refreshtoken",          "token",         "bearer"};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

bool key_at(std::string_view text, std::size_t at, std::string_view key) {
  if (text.size() - at < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (lower(text[at + i]) != key[i]) return false;
  }
  const std::size_t end = at + key.size();
  return (at == 0 || !is_word(text[at - 1])) && (end == text.size() || !is_word(text[end]));
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// Where the value after a key ends, or npos when the key is not followed by
// a value this scan recognises. `value_at` receives where the value starts.
std::size_t value_end(std::string_view text, std::size_t key_end, std::string_view key,
                      bool quoted_key, std::size_t& value_at) {
  std::size_t at = key_end;
  if (key == "bearer") {
    if (at >= text.size() || (text[at] != ' ' && text[at] != '\t')) return std::string_view::npos;
    at = skip_blanks(text, at);
    value_at = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])) &&
           text[at] != '"' && text[at] != '\'' && text[at] != ',' && text[at] != ';')
      ++at;
    return at > value_at ? at : std::string_view::npos;
  }
  if (quoted_key) ++at;  // the key's closing quote
  at = skip_blanks(text, at);
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == ':') {
    at = skip_blanks(text, at + 1);
    if (at < text.size() && text[at] == '"') {
      value_at = ++at;
      while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
      return std::min(at, text.size());
    }
    if (quoted_key) return std::string_view::npos;  // a number, object or null: no secret text
    value_at = at;
    while (at < text.size() && text[at] != '\r' && text[at] != '\n' && text[at] != '"') ++at;
    return at > value_at ? at : std::string_view::npos;
  }
  if (text[at] == '=' && !quoted_key) {
    value_at = ++at;
    while (at < text.size() && text[at] != '&' && text[at] != '"' && text[at] != '\'' &&
           !std::isspace(static_cast<unsigned char>(text[at])))
      ++at;
    return at > value_at ? at : std::string_view::npos;
  }
  return std::string_view::npos;
}

std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (std::string_view key : kSecretKeys) {
      if (!key_at(text, at, key)) continue;
      const bool quoted = at > 0 && text[at - 1] == '"' && at + key.size() < text.size() &&
                          text[at + key.size()] == '"';
      std::size_t value_at = 0;
      const std::size_t end = value_end(text, at + key.size(), key, quoted, value_at);
      if (end == std::string_view::npos) break;
      out.append(text.substr(copied, value_at - copied));
      out += "***";
      copied = end;
      at = end == 0 ? 0 : end - 1;
      break;
    }
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

void escape_controls(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

std::string safe_log_text(std::string_view text) {
  const std::string masked = mask_secrets(text);
  std::string out;
  out.reserve(masked.size());
  escape_controls(masked, out);
  return out;
}

}  // namespace vqr::desktop::logging
