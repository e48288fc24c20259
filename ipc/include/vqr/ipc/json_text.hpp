#pragma once

// Guards around outside JSON text and the display of JSON values in messages.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vqr::ipc {

// How deeply arrays and objects may nest in text the host reads. Copying,
// writing and comparing JSON values recurse, so unbounded nesting would let
// one argument exhaust a worker's stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// True when no array or object in `text` nests deeper than `max_depth`.
// Brackets inside strings do not count. Does not check that `text` is JSON.
bool nesting_within(std::string_view text, std::size_t max_depth);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view text);

// Parses JSON text that passes the nesting guard; nullopt otherwise. A UTF-8
// byte-order mark is not JSON.
std::optional<nlohmann::json> parse_bounded(std::string_view text);

// How a value reads in a type error: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const nlohmann::json& value);

// The compact JSON text of a value, members in ascending byte order of their
// keys; nullopt with `error` set when the value cannot be written (text that
// is not UTF-8).
std::optional<std::string> encode(const nlohmann::json& value, std::string& error);

}  // namespace vqr::ipc
