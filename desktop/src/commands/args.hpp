#pragma once

// Reads a command's arguments by key and type. Every failure names the key
// and the command, so the page can tell which call it got wrong.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vqr/sync/expected.hpp"

namespace vqr::desktop {

struct ArgError {
  std::string command;
  std::string key;  // empty when the argument text as a whole is unreadable
  std::string detail;

  // "command `sync_status`: argument `userId` is missing",
  // "command `sync_resolve`: argument `seq`: invalid type: string \"x\", expected i64".
  std::string display() const;
};

template <class T>
using ArgResult = vqr::Expected<T, ArgError>;

class ArgReader {
 public:
  // Parses the argument text. Text that is not JSON, nests too deeply or is
  // not UTF-8 fails naming the command.
  static ArgResult<ArgReader> parse(std::string_view command, std::string_view args_json);

  ArgReader(std::string_view command, nlohmann::json args)
      : command_(command), args_(std::move(args)) {}

  ArgResult<std::string> string(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  // An integer in the signed 64-bit range; strings, fractions and numbers out
  // of range fail.
  ArgResult<std::int64_t> i64(std::string_view key) const;
  ArgResult<std::vector<std::int64_t>> i64_list(std::string_view key) const;
  // An integer from 0 to the largest signed 64-bit number.
  ArgResult<std::int64_t> count(std::string_view key) const;
  // A string equal to one of `allowed`.
  ArgResult<std::string> one_of(std::string_view key,
                                std::initializer_list<std::string_view> allowed) const;
  // Any JSON value, null included; only a missing key fails.
  ArgResult<nlohmann::json> value(std::string_view key) const;
  // Any JSON value; nullopt when the key is missing or null.
  std::optional<nlohmann::json> optional_value(std::string_view key) const;
  // A string; nullopt when the key is missing or null.
  ArgResult<std::optional<std::string>> optional_string(std::string_view key) const;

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

}  // namespace vqr::desktop
