#pragma once

// The guard every reader of outside JSON text runs before parsing: copying,
// writing and comparing JSON values recurse, so unbounded nesting would let
// one input exhaust the stack. Each reader keeps its own limit.

#include <cstddef>
#include <string_view>

namespace vqr::base {

// True when no array or object in `text` nests deeper than `max_depth`.
// Brackets inside strings do not count; the text need not be valid JSON.
// Stops at the first bracket past the bound.
inline bool json_nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace vqr::base
