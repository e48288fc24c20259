/*
 * Checks that a generated fontconfig alias file answers the page's font families without changing
 * the face that draws a glyph. The fixture reads the font stack from the style sheet, writes the
 * aliases into a temporary folder and loads two configurations, the system's and the one under
 * test. The tests put the same family and glyph questions to both through ask() and compare the
 * answers. A separate test covers how the file reaches the disk.
 */
#include "vqr/shell/font_aliases.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "vqr/test/files.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::shell {
namespace {

struct ConfigFree {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using Config = std::unique_ptr<FcConfig, ConfigFree>;
struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// Builds a configuration apart from the process's current one, so that two can be queried side by
// side. FcTrue makes a missing file an error. The checks are EXPECT because ASSERT cannot be used
// in a function that returns a value.
Config load(const std::string& file) {
  Config config(FcConfigCreate());
  EXPECT_TRUE(
      FcConfigParseAndLoad(config.get(), reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue))
      << file;
  EXPECT_TRUE(FcConfigBuildFonts(config.get()));
  return config;
}

// The sans-serif stack of the page's style sheet, up to the generic family.
std::vector<std::string> page_font_stack() {
  const std::string css = test::read_bytes(VQR_TOKENS_CSS);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(css, m, std::regex(R"re(--font-sans:\s*([^;]+);)re")))
      << VQR_TOKENS_CSS;
  std::vector<std::string> families;
  // Copied out of the match because the iterator below keeps pointing into this string.
  const std::string list = m[1];
  // Group 2 is a quoted name without its quotes, group 3 a bare word: `"A B", C, sans-serif` gives
  // A B, then C, then sans-serif. A name with spaces must be quoted to come out whole.
  const std::regex item(R"re(\s*("([^"]+)"|([^,\s]+))\s*(,|$))re");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator();
       ++it) {
    families.push_back((*it)[2].matched ? (*it)[2].str() : (*it)[3].str());
  }
  return families;
}

// What WebKit does with one family name of the stack: the family the
// configuration turns the name into, and the face fontconfig matches with it.
// The face is taken only when the two agree (or the name is generic).
struct Answer {
  std::string configured;
  std::string matched;
  bool has_glyph = false;
};

Answer ask(FcConfig* config, const std::string& family, FcChar32 glyph) {
  const Pattern pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  // The configuration's rules must run before the defaults are filled in, and FcFontMatch expects
  // both to have been done. The family read below is therefore the first one after substitution,
  // not the name asked for.
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  Answer answer;
  FcChar8* text = nullptr;
  if (FcPatternGetString(pattern.get(), FC_FAMILY, 0, &text) == FcResultMatch)
    answer.configured = reinterpret_cast<const char*>(text);
  FcResult result = FcResultNoMatch;
  const Pattern match(FcFontMatch(config, pattern.get(), &result));
  // With no match, `matched` stays empty, which taken() refuses.
  if (!match) return answer;
  if (FcPatternGetString(match.get(), FC_FAMILY, 0, &text) == FcResultMatch)
    answer.matched = reinterpret_cast<const char*>(text);
  FcCharSet* charset = nullptr;
  answer.has_glyph = FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &charset) == FcResultMatch &&
                     FcCharSetHasChar(charset, glyph);
  return answer;
}

// If X stays X after substitution but the match is Y, X is not taken and the next family gets its
// turn. Once an alias turns X into Y, both sides say Y and it is taken.
bool taken(const Answer& a, const std::string& family) {
  return !a.matched.empty() && (family == "sans-serif" || a.configured == a.matched);
}

// The face a glyph of the page is drawn with: the first family of the stack
// that is taken and has the glyph, else the system fallback's face.
std::string face_for(FcConfig* config, const std::vector<std::string>& stack, FcChar32 glyph,
                     const FallbackFaces& fallback) {
  for (const std::string& family : stack) {
    const Answer a = ask(config, family, glyph);
    if (taken(a, family) && a.has_glyph) return a.matched;
  }
  // Reached only when no family in the stack was taken with the glyph. U+2026 lies below the limit
  // and gets the Latin face, U+3001 above it the CJK one.
  return glyph < 0x2E80 ? fallback.latin : fallback.cjk;
}

class FontAliasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = fallback_faces();
    ASSERT_TRUE(found.has_value()) << "fontconfig finds no font";
    faces = *found;
    ASSERT_FALSE(faces.cjk.empty()) << "no font with Chinese glyphs is installed";
    stack = page_font_stack();
    // taken() and the tests compare with this exact name, so the stack has to end in it.
    ASSERT_EQ(stack.back(), "sans-serif");
    // The file must exist before load() reads it below.
    ASSERT_TRUE(write_if_changed(dir.path() / "aliases.conf", font_alias_config(faces)));
    system = load("/etc/fonts/fonts.conf");
    ours = load(dir.file("aliases.conf"));
  }

  test::TempDir dir;
  FallbackFaces faces;
  std::vector<std::string> stack;
  Config system;
  Config ours;
};

TEST_F(FontAliasesTest, EveryFamilyTheSystemLacksIsAnsweredAtOnce) {
  int missing = 0;
  for (const std::string& family : stack) {
    // Families the system already answers need no alias, and the generic one is covered by its own
    // test.
    if (family == "sans-serif" || taken(ask(system.get(), family, 'A'), family)) continue;
    ++missing;
    const Answer a = ask(ours.get(), family, 'A');
    EXPECT_TRUE(taken(a, family)) << family << " -> " << a.configured << " / " << a.matched;
    EXPECT_TRUE(a.matched == faces.latin || a.matched == faces.cjk)
        << family << " -> " << a.matched;
  }
  // Depends on the style sheet and on the installed fonts: adding a family to the stack or
  // installing one of the missing ones changes the number.
  EXPECT_EQ(missing, 8);
}

TEST_F(FontAliasesTest, EveryGlyphKeepsItsFace) {
  // Latin, digits, CJK ideographs and full-width punctuation of the page's texts.
  const FcChar32 glyphs[] = {'A',    'g',    '0',    0x00B7, 0x2026, 0x7535,
                             0x68AF, 0x53F0, 0x8D26, 0xFF08, 0xFF1A, 0x3001};
  for (FcChar32 glyph : glyphs) {
    EXPECT_EQ(face_for(ours.get(), stack, glyph, faces),
              face_for(system.get(), stack, glyph, faces))
        << "U+" << std::hex << glyph;
  }
}

TEST_F(FontAliasesTest, GenericFamiliesStayAsTheSystemHasThem) {
  for (const char* family : {"sans-serif", "serif", "monospace"}) {
    // Compares the matched face, not the configured name, since the face is what the page shows.
    EXPECT_EQ(ask(ours.get(), family, 'A').matched, ask(system.get(), family, 'A').matched)
        << family;
  }
}

TEST(FontAliasFile, IsWrittenOnceAndReplacedWholeWhenItDiffers) {
  test::TempDir dir;
  // The "fontconfig" folder does not exist yet, so the first write has to create it.
  const auto path = dir.path() / "fontconfig" / "app.conf";
  ASSERT_TRUE(write_if_changed(path, "one"));
  struct stat first {};
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  ASSERT_TRUE(write_if_changed(path, "one"));
  struct stat again {};
  ASSERT_EQ(stat(path.c_str(), &again), 0);
  // A file renamed over the old one brings its own inode, so an equal inode shows that no
  // replacement took place.
  EXPECT_EQ(again.st_ino, first.st_ino) << "an unchanged file is not rewritten";
  ASSERT_TRUE(write_if_changed(path, "two"));
  EXPECT_EQ(test::read_bytes(path), "two");

  // A regular file where the parent folder should be makes the write fail whatever rights the test
  // runs with.
  test::write_bytes(dir.path() / "blocked", "a file where a folder should be");
  const auto refused = write_if_changed(dir.path() / "blocked" / "app.conf", "x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("blocked"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace vqr::shell
