/*
 * Checks the parsing and lookup code the updater builds on: version order, timestamps, manifests,
 * package choice and endpoint filling. A manifest passes through two steps, a parse function that
 * yields a manifest or an error, then pick_package, which tries platform keys in order. Error
 * texts are compared literally, so rewording a message means changing its expectation here.
 */
#include <gtest/gtest.h>

#include "manifest.hpp"
#include "platform.hpp"
#include "semver.hpp"

namespace vqr::updater {
namespace {

using nlohmann::json;

TEST(SemVer, OrdersAsSemverDoes) {
  // Each version is lower than the next.
  const char* ascending[] = {
      "0.1.0",         "0.1.1-alpha",
      "0.1.1-alpha.1", "0.1.1-alpha.beta",
      "0.1.1-beta",    "0.1.1-beta.2",
      "0.1.1-beta.11", "0.1.1-rc.1",
      "0.1.1",         "0.1.2",
      "0.2.0",         "0.10.0",
      "1.0.0",         "18446744073709551615.0.0",
  };
  // Comparing neighbours pins the whole order, as precedence is transitive. The list covers the
  // semver rules: a pre-release sorts below its release, a number below a word, a longer
  // identifier list above its own prefix, and beta.2 below beta.11 because numbers compare as
  // numbers. The last major number is 2^64 - 1.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(*a < *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_FALSE(*b < *a);
  }
  // Build metadata takes no part in precedence, yet to_string must give it back.
  EXPECT_TRUE(same_precedence(*parse_semver("0.1.1+build.7"), *parse_semver("0.1.1")));
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b.5")->to_string(), "1.2.3-rc.1+b.5");
}

TEST(SemVer, RefusesWhatIsNotOne) {
  // The long major number exceeds 2^64 - 1 and must be refused, not wrapped. Leading zeros are
  // refused in the core numbers and in a numeric pre-release such as 01.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3+",
        "1.2.3-a_b", " 1.2.3", "1.2.x", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(Rfc3339, AcceptsDateTimesOnly) {
  // rfc3339_problem tests true when the text is wrong, so good input expects false. Second 60 is a
  // leap second, and t and z may be lower case.
  for (const char* good : {"2026-01-02T03:04:05Z", "2024-02-29T23:59:60+08:00",
                           "2026-01-02T03:04:05.123456-05:30", "2026-01-02t03:04:05z"})
    EXPECT_FALSE(rfc3339_problem(good)) << good;
  // 2023 is no leap year, an offset needs its colon, and a fraction needs digits after the point.
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2023-02-29T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:05.Z",
                          "2026-01-02T03:04:05+0800", "2026-01-02T03:04:05Zjunk", "yesterday"})
    EXPECT_TRUE(rfc3339_problem(bad)) << bad;
}

TEST(Manifest, ReadsBothForms) {
  // Both leading v letters are dropped from the version, and the unknown key extra is ignored.
  auto top = parse_manifest(json::parse(
      R"({"version":"vv0.2.0","notes":"修复","pub_date":"2026-01-02T03:04:05Z","url":"https://u/p.tar.gz","signature":"c2ln","extra":1})"));
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(top->version.to_string(), "0.2.0");
  EXPECT_EQ(top->notes, "修复");
  EXPECT_EQ(top->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(pick_package(*top, {"linux-x86_64-bundle"})->url, "https://u/p.tar.gz");

  // With no version key, name supplies the version.
  auto named = parse_manifest(json::parse(
      R"({"name":"0.3.0","platforms":{"linux-x86_64":{"url":"https://b","signature":"s"},
          "linux-x86_64-bundle":{"url":"https://a"}}})"));
  ASSERT_TRUE(named) << named.error().message;
  // The bundle key lacks a signature, so the plainer key is taken.
  auto picked = pick_package(*named, {"linux-x86_64-bundle", "linux-x86_64"});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->url, "https://b");
}

TEST(Manifest, FailureTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"url":"u","signature":"s"})", "missing field `version`"},
      {R"({"version":"0.2.0","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"u"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"u","signature":"s","pub_date":"soon"})",
       "invalid value for `pub_date`: "},
      {R"({"version":"0.2","url":"u","signature":"s"})", "invalid value for `version`: "},
      {R"({"version":2,"url":"u","signature":"s"})", "invalid type: expected a string"},
      {R"({"version":"0.2.0","platforms":[]})", "invalid type: expected an object for `platforms`"},
      {R"([1])", "invalid type: expected a JSON object"},
  };
  for (const auto& [text, expected] : cases) {
    auto m = parse_manifest(json::parse(text));
    ASSERT_FALSE(m) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test; the cases
    // ending in a colon and a space leave the rest of the message open.
    EXPECT_EQ(m.error().message.rfind(expected, 0), 0u) << m.error().message;
  }
}

TEST(Manifest, PlatformsWinOverTheTopLevelPackage) {
  auto both = parse_manifest_text(
      R"({"version":"0.2.0","url":"https://top","signature":"top",
          "platforms":{"linux-x86_64":{"url":"https://table","signature":"table"}}})");
  ASSERT_TRUE(both) << both.error().message;
  auto picked = pick_package(*both, {"linux-x86_64-bundle", "linux-x86_64"});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->url, "https://table");
  // Not in the table: the top-level package is no fallback.
  EXPECT_FALSE(pick_package(*both, {"darwin-x86_64"}));
}

TEST(Manifest, RefusesDeepNestingAndRepeatedKeys) {
  // The array is never closed, so expecting the nesting error also shows that the depth limit is
  // reported ahead of the broken JSON.
  const std::string deep_array = "{\"version\":\"0.2.0\",\"x\":" + std::string(200000, '[');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "{\"a\":";
    return s + "1" + std::string(40, '}');
  }();
  // Brackets inside strings are text, not nesting.
  const std::string brackets_in_text =
      R"({"version":"0.2.0","url":"u","signature":"s","notes":")" + std::string(5000, '[') + "\"}";
  const struct {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {deep_array, "the response nests deeper than 32 levels"},
      {deep_objects, "the response nests deeper than 32 levels"},
      {brackets_in_text, nullptr},
      {R"({"version":"0.2.0","version":"9.0.0","url":"u","signature":"s"})",
       "the response repeats the key `version`"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"a","url":"b","signature":"s"}}})",
       "the response repeats the key `url`"},
      {R"({"version":"0.2.0","url":"u","signature":"s","a":{"k":1},"b":{"k":2}})", nullptr},
  };
  // These cases use parse_manifest_text because a json object keeps one entry per key, so a repeat
  // is visible only in the raw text. In the last case k occurs twice, but in separate objects,
  // which is no repeat.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto m = parse_manifest_text(c.text);
    if (!c.error) {
      EXPECT_TRUE(m) << m.error().message;
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, c.error);
  }
}

TEST(Manifest, NamesTheKeysTriedWhenNoPlatformFits) {
  auto m = parse_manifest(json::parse(
      R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})"));
  ASSERT_TRUE(m);
  // The expected text is built from the machine's own keys, since the names depend on where the
  // test runs.
  auto keys = platform_keys(this_platform(), "");
  auto picked = pick_package(*m, keys);
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message, "None of the fallback platforms `[\"" + keys[0] + "\", \"" +
                                        keys[1] +
                                        "\"]` were found in the response `platforms` object");
}

TEST(Platform, FillsPlaceholdersPlainAndEncoded) {
  PlatformNames names{"linux", "x86_64", "bundle"};
  EXPECT_EQ(fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}",
                          names, "0.1.1"),
            "https://h/linux/x86_64/0.1.1?k=bundle");
  // %7B and %7D are encoded braces; either letter case is filled, also beside a plain placeholder
  // in the same URL.
  EXPECT_EQ(fill_endpoint("https://h/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{current_version}}",
                          names, "0.1.1"),
            "https://h/linux/x86_64/0.1.1");
  EXPECT_EQ(platform_keys(names, ""),
            (std::vector<std::string>{"linux-x86_64-bundle", "linux-x86_64"}));
  // A target given by the caller replaces both derived keys instead of being tried ahead of them.
  EXPECT_EQ(platform_keys(names, "custom"), std::vector<std::string>{"custom"});
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(this_platform().target, "linux");
  EXPECT_EQ(this_platform().arch, "x86_64");
  EXPECT_EQ(this_platform().bundle_type, "bundle");
#endif
  // The scheme matches in any letter case, but needs both slashes and a host after them.
  EXPECT_TRUE(is_https("HTTPS://update.qarvel.example/latest.json"));
  for (const char* url : {"http://h/x", "https:/h", "ftp://h", "https://", " https://h"})
    EXPECT_FALSE(is_https(url)) << url;
}

}  // namespace
}  // namespace vqr::updater
