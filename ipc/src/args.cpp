/*
 * Turns a command's JSON argument text into typed values, and what goes wrong into an ArgError
 * that names the command and key. parse or lenient builds a reader that holds the parsed
 * arguments; the typed getters then look a key up through find, check the type and copy the value
 * out. Failures travel as return values, not exceptions. An empty detail has two meanings here:
 * from check_i64 and check_u64 it means success, while in an ArgError with a key it means the
 * argument is missing.
 */
#include "vqr/ipc/args.hpp"

#include <limits>

#include "vqr/ipc/json_text.hpp"

namespace vqr::ipc {

// Chooses between three wordings: an empty key means the whole text failed, an empty detail means
// the key is missing, and otherwise the detail follows the key. A type error therefore needs a
// non-empty detail, or it would read as "is missing".
std::string ArgError::display() const {
  std::string text = "command `" + command + "`: ";
  if (key.empty()) return text + detail;
  text += "argument `" + key + "`";
  return detail.empty() ? text + " is missing" : text + ": " + detail;
}

std::string ArgError::brief() const { return display(); }

std::string invalid_type(const nlohmann::json& found, std::string_view wanted) {
  return "invalid type: " + describe(found) + ", expected " + std::string(wanted);
}

std::string check_i64(const nlohmann::json& value, std::int64_t& out) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this branch must come first. 9223372036854775808 is then refused here instead of
  // turning negative in the conversion below.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return "invalid value: " + describe(value) + ", expected i64";
    }
    out = static_cast<std::int64_t>(n);
    return {};
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return {};
  }
  // Reached by fractions as well: 1.0 is stored as floating point and counts as the wrong type.
  return invalid_type(value, "i64");
}

std::string check_u64(const nlohmann::json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  // Covers integers stored as signed: negative ones from parsed text, and values built in code
  // from a signed integer, which may well be positive.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return "invalid value: " + describe(value) + ", expected u64";
    out = static_cast<std::uint64_t>(n);
    return {};
  }
  return invalid_type(value, "u64");
}

// Runs its checks from the raw text inwards: encoding, then nesting depth, then syntax. The errors
// leave the key empty, so display() speaks of the arguments as a whole.
ArgResult<ArgReader> ArgReader::parse(std::string_view command, std::string_view args_json) {
  auto fail = [&](std::string detail) {
    return vqr::Unexpected(ArgError{std::string(command), {}, std::move(detail)});
  };
  if (!is_utf8(args_json)) return fail("arguments are not valid UTF-8");
  // Works on the text itself, so overly deep input is refused before a value tree is built from
  // it.
  if (!nesting_within(args_json, kMaxJsonDepth)) {
    return fail("arguments nest deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return ArgReader(command, nlohmann::json::parse(args_json));
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("arguments are not JSON: ") + e.what());
  }
}

ArgReader ArgReader::lenient(std::string_view command, std::string_view args_json) {
  // The final false turns parser exceptions off; bad text then gives a discarded value, which is
  // not an object, so find misses on every key.
  return ArgReader(command,
                   nlohmann::json::parse(args_json.begin(), args_json.end(), nullptr, false));
}

ArgError ArgReader::type_error(std::string_view key, std::string detail) const {
  return ArgError{command_, std::string(key), std::move(detail)};
}

// Returns a pointer into args_, so it is valid only while this reader lives and is not assigned
// to. Arguments that are not an object, null included, make any key count as missing.
ArgResult<const nlohmann::json*> ArgReader::find(std::string_view key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return vqr::Unexpected(ArgError{command_, std::string(key), {}});
}

ArgResult<std::string> ArgReader::string(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  // The first star unwraps the result and the second follows the pointer. A key that holds null
  // was found, so it fails below as a wrong type, not as missing.
  const nlohmann::json& v = **found;
  if (!v.is_string()) return vqr::Unexpected(type_error(key, invalid_type(v, "a string")));
  return v.get<std::string>();
}

ArgResult<bool> ArgReader::boolean(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  const nlohmann::json& v = **found;
  if (!v.is_boolean()) return vqr::Unexpected(type_error(key, invalid_type(v, "a boolean")));
  return v.get<bool>();
}

ArgResult<std::int64_t> ArgReader::i64(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  std::int64_t out = 0;
  std::string detail = check_i64(**found, out);
  if (!detail.empty()) return vqr::Unexpected(type_error(key, std::move(detail)));
  return out;
}

ArgResult<std::vector<std::int64_t>> ArgReader::i64_list(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  const nlohmann::json& v = **found;
  if (!v.is_array()) return vqr::Unexpected(type_error(key, invalid_type(v, "a sequence")));
  std::vector<std::int64_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    std::int64_t n = 0;
    std::string detail = check_i64(item, n);
    // One bad item fails the whole list; the message describes the item but not its position.
    if (!detail.empty()) return vqr::Unexpected(type_error(key, std::move(detail)));
    out.push_back(n);
  }
  return out;
}

ArgResult<std::int64_t> ArgReader::count(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  const nlohmann::json& v = **found;
  std::uint64_t out = 0;
  std::string detail = check_u64(v, out);
  // Looks at the upper bound only if check_u64 succeeded, so an earlier message is not
  // overwritten. For example, -1 reports "expected u64", while 9223372036854775808 reports
  // "expected a non-negative i64".
  if (detail.empty() &&
      out > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    detail = "invalid value: " + describe(v) + ", expected a non-negative i64";
  }
  if (!detail.empty()) return vqr::Unexpected(type_error(key, std::move(detail)));
  return static_cast<std::int64_t>(out);
}

bool ArgReader::has(std::string_view key) const { return args_.is_object() && args_.contains(key); }

bool ArgReader::given(std::string_view key) const {
  auto found = find(key);
  // The order matters: a failed lookup has no pointer to follow.
  return found && !(*found)->is_null();
}

ArgResult<std::uint64_t> ArgReader::u64(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  std::uint64_t out = 0;
  std::string detail = check_u64(**found, out);
  if (!detail.empty()) return vqr::Unexpected(type_error(key, std::move(detail)));
  return out;
}

ArgResult<std::uint32_t> ArgReader::u32(std::string_view key) const {
  // Strings, fractions and negative numbers fail inside u64 and say "expected u64"; only numbers
  // too wide, from 4294967296 up, get the u32 wording below.
  auto wide = u64(key);
  if (!wide) return vqr::Unexpected(std::move(wide).error());
  if (*wide > std::numeric_limits<std::uint32_t>::max()) {
    return vqr::Unexpected(
        type_error(key, "invalid value: " + describe(nlohmann::json(*wide)) + ", expected u32"));
  }
  return static_cast<std::uint32_t>(*wide);
}

ArgResult<double> ArgReader::number(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  const nlohmann::json& v = **found;
  if (!v.is_number()) return vqr::Unexpected(type_error(key, invalid_type(v, "a number")));
  // Integers are converted too, so those beyond 2^53 may be rounded.
  return v.get<double>();
}

ArgResult<StringPairs> ArgReader::string_pairs(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  const nlohmann::json& v = **found;
  // Takes the value at fault, so the message describes either the whole argument or the one entry
  // that is not a pair.
  auto wrong = [&](const nlohmann::json& at) {
    return vqr::Unexpected(type_error(key, invalid_type(at, "a list of [name, value] pairs")));
  };
  if (!v.is_array()) return wrong(v);
  StringPairs out;
  out.reserve(v.size());
  for (const auto& pair : v) {
    // The array and size tests must come before pair[0] and pair[1], which do no bounds checking
    // of their own.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return wrong(pair);
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

ArgResult<StringPairs> ArgReader::string_members(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  const nlohmann::json& v = **found;
  if (!v.is_object()) return vqr::Unexpected(type_error(key, invalid_type(v, "a map of strings")));
  StringPairs out;
  for (const auto& [name, member] : v.items()) {
    if (!member.is_string()) {
      // Names the outer key but describes the member that is not a string. An empty object is fine
      // and gives an empty list.
      return vqr::Unexpected(type_error(key, invalid_type(member, "a string")));
    }
    out.emplace_back(name, member.get<std::string>());
  }
  return out;
}

ArgResult<ArgReader> ArgReader::object(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  const nlohmann::json& v = **found;
  if (!v.is_object()) return vqr::Unexpected(type_error(key, invalid_type(v, "a map")));
  // The new reader gets its own copy of the object and can outlive this one. Its errors name the
  // inner key alone, without the outer one.
  return ArgReader(command_, v);
}

ArgResult<std::string> ArgReader::one_of(std::string_view key,
                                         std::initializer_list<std::string_view> allowed) const {
  // The span only borrows the caller's list, which lives until the call returns.
  return one_of(key, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

ArgResult<std::string> ArgReader::one_of(std::string_view key,
                                         std::span<const std::string_view> allowed) const {
  auto text = string(key);
  // A missing or non-string argument keeps the error from string().
  if (!text) return text;
  for (std::string_view choice : allowed) {
    if (*text == choice) return text;
  }
  // Builds the list of choices for the message, such as "one of `a`, `b`".
  std::string wanted;
  for (std::string_view choice : allowed) {
    wanted += (wanted.empty() ? "one of `" : ", `") + std::string(choice) + "`";
  }
  return vqr::Unexpected(type_error(
      key, "invalid value: " + describe(nlohmann::json(*text)) + ", expected " + wanted));
}

std::optional<nlohmann::json> ArgReader::optional_value(std::string_view key) const {
  auto found = find(key);
  // Missing and null give the same result; a caller who must tell them apart can use has().
  if (!found || (*found)->is_null()) return std::nullopt;
  return **found;
}

ArgResult<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
  auto found = find(key);
  if (!found || (*found)->is_null()) return std::optional<std::string>();
  const nlohmann::json& v = **found;
  // The wording differs from string() because null would have been accepted here.
  if (!v.is_string()) {
    return vqr::Unexpected(type_error(key, invalid_type(v, "a string or null")));
  }
  return std::optional<std::string>(v.get<std::string>());
}

ArgResult<nlohmann::json> ArgReader::value(std::string_view key) const {
  auto found = find(key);
  if (!found) return vqr::Unexpected(std::move(found).error());
  // Copies the value out, so the result does not depend on the reader's lifetime.
  return **found;
}

}  // namespace vqr::ipc
