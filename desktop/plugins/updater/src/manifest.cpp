/*
 * Turns a feed's answer into a Manifest and picks one package from it. Text goes through
 * parse_feed_json, which refuses deep nesting, bad syntax and repeated keys, and parse_manifest
 * then checks the fields it needs in turn and stops at the first bad one. A manifest leaves with
 * either a platform table or a single package, and pick_package relies on that. Malformed entries
 * in the table are kept as empty slots, so one platform's mistake does not cost the others their
 * update.
 */
#include "manifest.hpp"

#include <set>

#include "vqr/base/json_nesting.hpp"

namespace vqr::updater {
namespace {

Error release_error(std::string text) { return make_error(ErrorKind::kRelease, std::move(text)); }

// Reads exactly two digits at `at`, refusing a text that ends too soon; `out` is written only on
// success.
bool two_digits(std::string_view s, std::size_t at, int& out) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
    return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// An optional string member: absent or null is nothing, another type is an error.
Result<std::optional<std::string>> optional_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return release_error(std::string("invalid type: expected a string for `") + key + "`");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::variant<nlohmann::json, JsonProblem> parse_feed_json(std::string_view text) {
  if (!base::json_nesting_within(text, kMaxManifestDepth))
    return JsonProblem{
        false, "the response nests deeper than " + std::to_string(kMaxManifestDepth) + " levels"};
  // One set of seen keys per object still open, innermost last, so only repeats within the same
  // object count: {"a":{"a":1}} passes, {"a":1,"a":2} does not. Arrays open no set.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end && !open_objects.empty()) {
      open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty() && !repeated) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second)
        repeated = parsed.get<std::string>();
    }
    // Returning true keeps the value; the callback only watches and filters nothing.
    return true;
  };
  // The last argument turns exceptions off, so bad syntax gives a discarded value. That is tested
  // before `repeated`, so a broken text that also repeats a key counts as a syntax error.
  auto json = nlohmann::json::parse(text, watch, false);
  if (json.is_discarded()) return JsonProblem{true, "the response is not JSON"};
  if (repeated) return JsonProblem{false, "the response repeats the key `" + *repeated + "`"};
  return json;
}

std::optional<std::string> rfc3339_problem(std::string_view s) {
  int c1, c2, mo, d, h, mi, sec;
  if (!two_digits(s, 0, c1) || !two_digits(s, 2, c2)) return "expected a four-digit year";
  // The length test comes first, so the fixed positions up to 18 can be read.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return "expected YYYY-MM-DDTHH:MM:SS";
  if (!two_digits(s, 5, mo) || !two_digits(s, 8, d) || !two_digits(s, 11, h) ||
      !two_digits(s, 14, mi) || !two_digits(s, 17, sec))
    return "expected YYYY-MM-DDTHH:MM:SS";
  int year = c1 * 100 + c2;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12) return "month out of range";
  // February gets its 29th day only in leap years: 2024 allows 29, while 1900 divides by 100 but
  // not by 400 and allows 28.
  int max_day = kDays[mo - 1] + (mo == 2 && leap(year) ? 1 : 0);
  if (d < 1 || d > max_day) return "day out of range";
  // Second 60 is let through for leap seconds.
  if (h > 23 || mi > 59 || sec > 60) return "time out of range";
  // From here `at` walks the part of variable length. In "2026-01-02T03:04:05.25+08:00" it goes
  // from 19 past ".25" to 22 and past the offset to 28, the length of the text, so nothing trails.
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) ++digits;
    if (digits == 0) return "expected digits after the decimal point";
  }
  if (at >= s.size()) return "missing time zone offset";
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (at + 6 > s.size() || !two_digits(s, at + 1, oh) || s[at + 3] != ':' ||
        !two_digits(s, at + 4, om) || oh > 23 || om > 59)
      return "invalid time zone offset";
    at += 6;
  } else {
    return "invalid time zone offset";
  }
  if (at != s.size()) return "trailing characters";
  return std::nullopt;
}

Result<Manifest> parse_manifest(const nlohmann::json& json) {
  if (!json.is_object()) return release_error("invalid type: expected a JSON object");
  Manifest m;
  m.raw = json;

  auto version_it = json.find("version");
  // `name` stands in only when `version` is absent; a `version` that is null or a number is an
  // error.
  if (version_it == json.end()) version_it = json.find("name");
  if (version_it == json.end()) return release_error("missing field `version`");
  if (!version_it->is_string())
    return release_error("invalid type: expected a string for `version`");
  std::string_view version = version_it->get_ref<const std::string&>();
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  auto semver = parse_semver(version);
  if (!semver) return release_error("invalid value for `version`: " + semver.error().message);
  m.version = *semver;

  auto notes = optional_string(json, "notes");
  if (!notes) return notes.error();
  m.notes = *notes;

  auto date = optional_string(json, "pub_date");
  if (!date) return date.error();
  if (*date) {
    if (auto problem = rfc3339_problem(**date))
      return release_error("invalid value for `pub_date`: " + *problem);
    m.pub_date = *date;
  }

  auto platforms = json.find("platforms");
  if (platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object())
      return release_error("invalid type: expected an object for `platforms`");
    std::map<std::string, std::optional<PackageRef>> table;
    for (const auto& [key, entry] : platforms->items()) {
      std::optional<PackageRef> ref;
      if (entry.is_object()) {
        auto url = entry.find("url");
        auto sig = entry.find("signature");
        if (url != entry.end() && url->is_string() && sig != entry.end() && sig->is_string())
          ref = PackageRef{url->get<std::string>(), sig->get<std::string>()};
      }
      // An entry without both strings goes in empty, so pick_package passes over it and tries the
      // next key.
      table.emplace(key, std::move(ref));
    }
    m.platforms = std::move(table);
    return m;
  }

  auto url = optional_string(json, "url");
  if (!url) return url.error();
  if (!*url) return release_error("the `url` field was not set on the updater response");
  auto sig = optional_string(json, "signature");
  if (!sig) return sig.error();
  if (!*sig) return release_error("the `signature` field was not set on the updater response");
  m.package = PackageRef{**url, **sig};
  return m;
}

Result<Manifest> parse_manifest_text(std::string_view text) {
  auto json = parse_feed_json(text);
  if (auto* problem = std::get_if<JsonProblem>(&json)) return release_error(problem->reason);
  return parse_manifest(std::get<nlohmann::json>(json));
}

Result<PackageRef> pick_package(const Manifest& manifest, const std::vector<std::string>& keys) {
  // parse_manifest sets `package` whenever it leaves `platforms` unset, so this is never empty for
  // a manifest it made. An empty table still counts as set and matches no key.
  if (!manifest.platforms) return *manifest.package;
  for (const auto& key : keys) {
    auto it = manifest.platforms->find(key);
    if (it != manifest.platforms->end() && it->second) return *it->second;
  }
  std::string list;
  for (const auto& key : keys) list += (list.empty() ? "\"" : ", \"") + key + "\"";
  return release_error("None of the fallback platforms `[" + list +
                       "]` were found in the response `platforms` object");
}

}  // namespace vqr::updater
