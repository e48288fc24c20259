/*
 * Checks the text helpers for phone lists, dates, UTF-8, lowering and JSON nesting, and the
 * SecretBox that seals short texts. The helpers are called directly with literal inputs, mostly
 * through tables of input and expected result.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include "store/secret_box.hpp"

namespace vqr::devserver {
namespace {

TEST(Text, SplitPhonesCutsAtEverySeparatorRun) {
  struct Case {
    const char* text;
    std::vector<std::string> phones;
  };
  // Full-width and ASCII separators both cut, and a run of them yields no empty entries. Spaces
  // are trimmed at the ends but kept inside a number, so "0512 6523 8871" stays one phone.
  const Case cases[] = {
      {"", {}},
      {"  ", {}},
      {"13800001111", {"13800001111"}},
      {"13800001111/025-84561234", {"13800001111", "025-84561234"}},
      {" 138 ／ 139、,140，141;142；143\n144 ", {"138", "139", "140", "141", "142", "143", "144"}},
      {"//、、13800001111;;", {"13800001111"}},
      {"0512 6523 8871", {"0512 6523 8871"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_phones(c.text), c.phones) << c.text;
}

TEST(Text, IsoMillisAndYearMonths) {
  EXPECT_EQ(iso_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_millis(1791072000123), "2026-10-04T00:00:00.123Z");
  for (const char* ok : {"2026-10", "1999-01", "2026-12"}) EXPECT_TRUE(is_year_month(ok)) << ok;
  for (const char* bad : {"2026-13", "2026-00", "2026-1", "26-10", "2026/10", "2026-10-01", ""}) {
    EXPECT_FALSE(is_year_month(bad)) << bad;
  }
}

TEST(Text, Utf8AndLowering) {
  EXPECT_TRUE(is_utf8("苏州 ABC"));
  EXPECT_FALSE(is_utf8("\xff\xfe"));
  // These are the first two bytes of a three-byte character, so the text is cut short.
  EXPECT_FALSE(is_utf8("\xe8\x8b"));
  // Only ASCII letters change; the bytes of 苏 must come through untouched.
  EXPECT_EQ(ascii_lower("DT-苏E-ABC"), "dt-苏e-abc");
}

TEST(Text, NestingDepthOfJsonText) {
  // 64 levels are accepted and one more pair around them is refused. Brackets inside strings do
  // not count, even after an escaped quote, and unmatched closing brackets in front must not upset
  // the count.
  const std::string at_limit = std::string(64, '[') + std::string(64, ']');
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {R"({"a":[1,{"b":2}]})", true},
      {at_limit, true},
      {"[" + at_limit + "]", false},
      {std::string(20000, '{'), false},
      {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"["])", true},
      {"]]]]" + at_limit, true},
  };
  for (const auto& [text, within] : cases) {
    EXPECT_EQ(nests_within(text, kMaxJsonDepth), within) << text.substr(0, 80);
  }
}

TEST(SecretBox, SealsWithAFreshNonceAndRefusesAlteredBytes) {
  std::array<unsigned char, SecretBox::kKeyBytes> key{};
  key[0] = 7;
  auto box = SecretBox::from_key(key);
  auto a = box.seal("Jd#2026-wy");
  auto b = box.seal("Jd#2026-wy");
  // Equal texts seal to different bytes, so sealed values cannot be compared to find equal
  // secrets.
  EXPECT_NE(a, b);
  EXPECT_EQ(box.open(a), "Jd#2026-wy");
  auto altered = a;
  // Flipping a single bit must make open fail rather than return changed text.
  altered.back() ^= 1;
  EXPECT_FALSE(box.open(altered));
  EXPECT_FALSE(box.open({1, 2, 3}));
  key[0] = 8;
  EXPECT_FALSE(SecretBox::from_key(key).open(a));
}

}  // namespace
}  // namespace vqr::devserver
