/*
 * Checks JSON text before it is trusted to the parser and turns values back into text. Bad input
 * comes back as false, an empty optional or an error string rather than an exception. Parsing runs
 * the cheap refusals first, and the nlohmann parser sees the text only after they pass.
 */
#include "vqr/ipc/json_text.hpp"

#include <cstdint>

#include "vqr/base/json_nesting.hpp"

namespace vqr::ipc {

bool nesting_within(std::string_view text, std::size_t max_depth) {
  return base::json_nesting_within(text, max_depth);
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // 0xC0 and 0xC1 could begin only overlong two-byte forms, so starting at 0xC2 rejects them
    // here and the range check below needs no two-byte case.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off at the end, such as a
    // lone 0xE2, does not read past the view.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // Refuses overlong forms, surrogates and values past Unicode's end. E0 80 80 decodes to 0,
    // below 0x800; ED A0 80 gives 0xD800; F4 90 80 80 gives 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += len;
  }
  return true;
}

std::optional<nlohmann::json> parse_bounded(std::string_view text) {
  // The nlohmann parser would skip a leading byte order mark, so it has to be refused here.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!nesting_within(text, kMaxJsonDepth)) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string describe(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case T::number_integer:
    case T::number_unsigned:
      return "integer `" + value.dump() + "`";
    case T::number_float:
      return "floating point `" + value.dump() + "`";
    case T::string:
      // A plain dump throws on a string that is not valid UTF-8; the replace handler substitutes
      // U+FFFD, so describing a bad string still works.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
    case T::discarded:
      break;
  }
  return "value";
}

// Writes `error` only on failure, for instance when a string inside the value is not valid UTF-8
// and dump throws.
std::optional<std::string> encode(const nlohmann::json& value, std::string& error) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace vqr::ipc
