#pragma once

// The release manifest an endpoint returns, and which package of it fits
// this machine.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "semver.hpp"
#include "vqr/updater/result.hpp"

namespace vqr::updater {

struct PackageRef {
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

struct Manifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as given, already checked to be RFC 3339
  // Either `platforms` (keyed by platform name) or `package` (every platform).
  // A manifest with both takes `platforms` and ignores the top-level `url` and
  // `signature`: a platform missing from the table gets no package rather than
  // one meant for every platform.
  std::optional<std::map<std::string, std::optional<PackageRef>>> platforms;
  std::optional<PackageRef> package;
  nlohmann::json raw;
};

// A manifest nests three levels deep; the bound leaves room for what other
// keys may carry while keeping every later copy or dump of the value shallow.
inline constexpr std::size_t kMaxManifestDepth = 32;

// Why a feed's answer is not usable JSON. A syntax error fails the check at
// once; the others only discard this endpoint's answer.
struct JsonProblem {
  bool syntax = false;
  std::string reason;
};

// Parses a feed's answer, refusing nesting deeper than kMaxManifestDepth
// (before any value is built) and an object that repeats a key, which JSON
// readers resolve differently.
std::variant<nlohmann::json, JsonProblem> parse_feed_json(std::string_view text);

// Reads a parsed JSON value as a manifest. The error text is the reason on
// its own; the checker adds its own context.
Result<Manifest> parse_manifest(const nlohmann::json& json);

// Parses text into JSON first (what the fuzz target drives).
Result<Manifest> parse_manifest_text(std::string_view text);

// RFC 3339 date-time ("2026-01-02T03:04:05Z", "…T03:04:05.25+08:00").
// Returns the reason it is not one, or nothing.
std::optional<std::string> rfc3339_problem(std::string_view text);

// The package for the first of `keys` that gives both a URL and a signature;
// without platforms, the top-level one.
Result<PackageRef> pick_package(const Manifest& manifest, const std::vector<std::string>& keys);

}  // namespace vqr::updater
