#pragma once

// Keyset cursors. A cursor names the last key of a page, tagged with the list
// it belongs to, in URL-safe Base64 so that clients treat it as opaque. A
// cursor that does not decode to a key of the right list is refused rather
// than guessed at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vqr::devserver {

std::string encode_ledger_cursor(std::string_view last_id);
std::optional<std::string> decode_ledger_cursor(std::string_view cursor);

std::string encode_elevator_cursor(std::int64_t last_id);
std::optional<std::int64_t> decode_elevator_cursor(std::string_view cursor);

}  // namespace vqr::devserver
