#pragma once

// Reads a command's arguments by key and type. Every failure names the key
// and the command, so the page can tell which call it got wrong. The host's
// commands and the plug-ins read through the same reader and state its
// failures in the same words, display(); vqr/ipc/arg_struct.hpp reads a
// whole argument struct through it.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vqr/base/expected.hpp"

namespace vqr::ipc {

struct ArgError {
  std::string command;
  std::string key;  // empty when the argument text as a whole is unreadable
  std::string detail;

  // "command `sync_status`: argument `userId` is missing",
  // "command `sync_resolve`: argument `seq`: invalid type: string \"x\", expected i64".
  std::string display() const;
  // The same text as display(), under the name the plug-ins first used.
  std::string brief() const;
};

template <class T>
using ArgResult = vqr::Expected<T, ArgError>;

using StringPairs = std::vector<std::pair<std::string, std::string>>;

class ArgReader {
 public:
  // Parses the argument text. Text that is not JSON, nests too deeply or is
  // not UTF-8 fails naming the command.
  static ArgResult<ArgReader> parse(std::string_view command, std::string_view args_json);
  // The plug-ins' reading: text that is not JSON reads as no arguments at
  // all (neither an object nor null), so every key then reports itself
  // missing. Never fails.
  static ArgReader lenient(std::string_view command, std::string_view args_json);

  ArgReader(std::string_view command, nlohmann::json args)
      : command_(command), args_(std::move(args)) {}

  const std::string& command() const { return command_; }
  bool is_object() const { return args_.is_object(); }
  bool is_null() const { return args_.is_null(); }
  // True when the key is there, null included.
  bool has(std::string_view key) const;
  // True when the key is there and not null.
  bool given(std::string_view key) const;

  ArgResult<std::string> string(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  // An integer in the signed 64-bit range; strings, fractions and numbers out
  // of range fail.
  ArgResult<std::int64_t> i64(std::string_view key) const;
  ArgResult<std::vector<std::int64_t>> i64_list(std::string_view key) const;
  // An integer from 0 to the largest signed 64-bit number.
  ArgResult<std::int64_t> count(std::string_view key) const;
  // An integer from 0 to the largest unsigned 64-bit number.
  ArgResult<std::uint64_t> u64(std::string_view key) const;
  // An integer from 0 to the largest unsigned 32-bit number: a resource id.
  ArgResult<std::uint32_t> u32(std::string_view key) const;
  // Any JSON number, integer or not.
  ArgResult<double> number(std::string_view key) const;
  // A string equal to one of `allowed`.
  ArgResult<std::string> one_of(std::string_view key,
                                std::initializer_list<std::string_view> allowed) const;
  ArgResult<std::string> one_of(std::string_view key,
                                std::span<const std::string_view> allowed) const;
  // Any JSON value, null included; only a missing key fails.
  ArgResult<nlohmann::json> value(std::string_view key) const;
  // Any JSON value; nullopt when the key is missing or null.
  std::optional<nlohmann::json> optional_value(std::string_view key) const;
  // A string; nullopt when the key is missing or null.
  ArgResult<std::optional<std::string>> optional_string(std::string_view key) const;
  // A list of two-string lists, such as [["accept", "*/*"]], in list order.
  ArgResult<StringPairs> string_pairs(std::string_view key) const;
  // An object whose members are strings, in ascending key order.
  ArgResult<StringPairs> string_members(std::string_view key) const;
  // An object, read with a reader of its own under the same command.
  ArgResult<ArgReader> object(std::string_view key) const;

 private:
  ArgResult<const nlohmann::json*> find(std::string_view key) const;
  ArgError type_error(std::string_view key, std::string detail) const;

  std::string command_;
  nlohmann::json args_;
};

// Type checks shared with the settings reader. Each returns the detail text
// of a failure, or an empty string.
std::string check_i64(const nlohmann::json& value, std::int64_t& out);
std::string check_u64(const nlohmann::json& value, std::uint64_t& out);
std::string invalid_type(const nlohmann::json& found, std::string_view wanted);

}  // namespace vqr::ipc
