#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vqr::devserver {

// Lowers ASCII letters only; Chinese text has no case and is kept byte for byte.
std::string ascii_lower(std::string_view s);

// The phone text cut at every run of separators ("/", "／", "、", ",", "，",
// ";", "；", line feed), pieces trimmed, empty ones dropped. The ledger keeps
// `maintenancePhones` in step with `maintenancePhone` this way, as the UI does.
std::vector<std::string> split_phones(std::string_view text);

// ISO 8601 in UTC with milliseconds and "Z".
std::string iso_millis(std::int64_t unix_millis);
std::int64_t now_millis();

// "YYYY-MM" with a month from 01 to 12.
bool is_year_month(std::string_view s);

// Whether the text is valid UTF-8 (JSON output of invalid text would fail).
bool is_utf8(std::string_view s);

// How deeply arrays and objects may nest in a request body. Checking, copying
// and writing JSON values recurse, so deeper nesting could exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// True when no array or object in `json_text` nests deeper than `max_depth`.
// Brackets inside strings do not count; the text need not be valid JSON.
bool nests_within(std::string_view json_text, std::size_t max_depth);

}  // namespace vqr::devserver
