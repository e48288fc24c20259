/*
 * Reads the page's arguments into the updater's own types, with one read_arg overload per type,
 * chosen by the type_identity tag. Each either returns a checked value or an ArgError that names
 * the command and the key. Headers, timeout, proxy and target may be left out and then take their
 * empty default.
 */
#include "command_args.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform.hpp"
#include "vqr/http/request_rules.hpp"

namespace vqr::updater {
namespace {

using ipc::ArgError;
using ipc::ArgReader;
using ipc::ArgResult;

// One day: 24 * 60 * 60 * 1000 milliseconds.
constexpr double kMaxTimeoutMs = 86400000.0;

ArgError wrong(const ArgReader& in, std::string_view key, std::string detail) {
  return ArgError{in.command(), std::string(key), std::move(detail)};
}

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can have, hence the
  // cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

ArgResult<EventChannel> read_arg(const ArgReader& in, std::string_view key,
                                 std::type_identity<EventChannel>) {
  auto value = in.value(key);
  if (!value) return vqr::Unexpected(std::move(value).error());
  if (value->is_object()) {
    // The object gets a reader of its own so that "id" is looked up inside it; {"id": 7} and a
    // bare 7 both give channel 7. A bad id in either form falls through to the one error below,
    // which names both.
    auto id = ArgReader(in.command(), *value).u64("id");
    if (id) return EventChannel{*id};
  } else if (auto id = in.u64(key)) {
    return EventChannel{*id};
  }
  return vqr::Unexpected(
      wrong(in, key, ipc::invalid_type(*value, "an event channel (a number or {\"id\": number})")));
}

ArgResult<Headers> read_arg(const ArgReader& in, std::string_view key,
                            std::type_identity<Headers>) {
  if (!in.given(key)) return Headers{};
  auto value = in.value(key);
  auto pairs = value->is_object() ? in.string_members(key) : in.string_pairs(key);
  if (!pairs) return vqr::Unexpected(std::move(pairs).error());
  // The bridge's rule, and the page's credentials are not the feed's
  // business either.
  for (const auto& [name, text] : *pairs) {
    if (!http::is_token(name) || !http::is_header_value(text))
      return vqr::Unexpected(
          wrong(in, key, "invalid value: header `" + name + "` is not a header name and value"));
    // Header names ignore case, so "Authorization" and "AUTHORIZATION" are refused alike.
    if (http::is_forbidden_header(name, text) || lower(name) == "authorization")
      return vqr::Unexpected(
          wrong(in, key, "header `" + name + "` may not be set by the page for the updater"));
  }
  return Headers{std::move(*pairs)};
}

ArgResult<Timeout> read_arg(const ArgReader& in, std::string_view key,
                            std::type_identity<Timeout>) {
  if (!in.given(key)) return Timeout{};
  auto ms = in.number(key);
  if (!ms) return vqr::Unexpected(std::move(ms).error());
  // The range is checked before the cast below, since converting a double that does not fit a long
  // long is undefined. The cast drops fractions: 1500.7 becomes 1500.
  if (*ms < 0 || *ms > kMaxTimeoutMs)
    return vqr::Unexpected(wrong(in, key,
                                 "invalid value: " + nlohmann::json(*ms).dump() +
                                     ", expected milliseconds from 0 to 86400000"));
  return Timeout{std::chrono::milliseconds(static_cast<long long>(*ms))};
}

ArgResult<NoProxy> read_arg(const ArgReader& in, std::string_view key,
                            std::type_identity<NoProxy>) {
  if (in.given(key))
    return vqr::Unexpected(wrong(in, key, "proxy settings are not supported by the updater"));
  return NoProxy{};
}

ArgResult<Target> read_arg(const ArgReader& in, std::string_view key, std::type_identity<Target>) {
  if (!in.given(key)) return Target{};
  const auto known = known_targets(this_platform());
  // These views point into `known`, which must therefore live until one_of() has returned.
  const std::vector<std::string_view> choices(known.begin(), known.end());
  auto name = in.one_of(key, std::span<const std::string_view>(choices));
  if (!name) return vqr::Unexpected(std::move(name).error());
  return Target{std::move(*name)};
}

}  // namespace vqr::updater
