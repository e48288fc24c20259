/*
 * Makes outside text fit for a single log line by masking secrets and then escaping control
 * characters.
 */
#include "logging/safe_text.hpp"

#include "logging/secret_mask.hpp"

namespace vqr::desktop::logging {

namespace {

void escape_controls(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    // As a signed char, a UTF-8 byte above 0x7F would be negative and fail the test below.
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
  // Masking comes first because its scan takes a real tab for a blank, which it could not do once
  // the tab is written as \t.
  const std::string masked = mask_secrets(text);
  std::string out;
  out.reserve(masked.size());
  escape_controls(masked, out);
  return out;
}

}  // namespace vqr::desktop::logging
