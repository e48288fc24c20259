/*
 * Finds out which installed faces stand in for sans-serif and for Chinese text, writes a
 * fontconfig file that maps the missing families to them, and names that file in the environment
 * that child processes inherit. use_font_aliases runs these steps in order, and a failure in one
 * of them leaves the environment as it was. It has to run before the web processes start, and
 * before other threads do, since setenv is not thread-safe.
 */
#include "vqr/shell/font_aliases.hpp"

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

#include "vqr/shell/build_settings.hpp"

namespace vqr::shell {

namespace {

enum class Script { kLatin, kCjk };

struct MissingFamily {
  std::string_view name;  // as the style sheet names it
  Script script;          // which of the fallback's faces stands in for it
};

// The names must match the style sheet's spelling. They go into the XML unescaped, so one with an
// ampersand or angle bracket would break the file.
constexpr MissingFamily kMissing[] = {
    {"-apple-system", Script::kLatin}, {"BlinkMacSystemFont", Script::kLatin},
    {"SF Pro Text", Script::kLatin},   {"SF Pro Display", Script::kLatin},
    {"PingFang SC", Script::kCjk},     {"Helvetica Neue", Script::kLatin},
    {"Microsoft YaHei", Script::kCjk}, {"Segoe UI", Script::kLatin},
};

// Characters of the page's Chinese texts; a face the fallback takes for them
// has them all.
constexpr FcChar32 kChineseSample[] = {0x7535, 0x68AF, 0x68C0, 0x6D4B, 0x767B, 0x5F55};

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// The family fontconfig answers `pattern` with, as WebKit asks: configured,
// defaulted, then matched. Empty when nothing matches.
std::string matched_family(FcPattern* pattern, FcCharSet* needs = nullptr) {
  // Both calls edit the caller's pattern in place, so a pattern serves for one query. The null
  // configuration means the process's current one.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  const Pattern match(FcFontMatch(nullptr, pattern, &result));
  if (!match) return {};
  // FcFontMatch returns the nearest font even when it lacks requested characters, so coverage is
  // checked separately: a face with five of the six sample characters gives an empty result. `has`
  // belongs to the match and is not freed here.
  if (needs != nullptr) {
    FcCharSet* has = nullptr;
    if (FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &has) != FcResultMatch ||
        !FcCharSetIsSubset(needs, has)) {
      return {};
    }
  }
  FcChar8* family = nullptr;
  if (FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch) return {};
  // The name points into the match, so it is copied into the returned string before the match is
  // released.
  return reinterpret_cast<const char*>(family);
}

std::string escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(e);
  g_free(e);
  return out;
}

}  // namespace

std::optional<FallbackFaces> fallback_faces() {
  if (!FcInit()) return std::nullopt;
  FallbackFaces faces;
  {
    const Pattern sans(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    faces.latin = matched_family(sans.get());
  }
  // Without a Latin face the whole attempt ends, while a missing Chinese face only leaves its
  // field empty.
  if (faces.latin.empty()) return std::nullopt;
  {
    FcCharSet* chinese = FcCharSetCreate();
    for (FcChar32 c : kChineseSample) FcCharSetAddChar(chinese, c);
    const Pattern text(FcPatternCreate());
    // The pattern holds its own reference to the set. The local one must last until matched_family
    // has compared against it, and is dropped after that.
    FcPatternAddCharSet(text.get(), FC_CHARSET, chinese);
    FcPatternAddBool(text.get(), FC_SCALABLE, FcTrue);
    FcPatternAddString(text.get(), FC_LANG, reinterpret_cast<const FcChar8*>("zh-cn"));
    faces.cjk = matched_family(text.get(), chinese);
    FcCharSetDestroy(chinese);
  }
  return faces;
}

std::string font_alias_config(const FallbackFaces& faces) {
  // FONTCONFIG_FILE replaces the default configuration instead of adding to it, so without the
  // include the web process would lose the system's font folders and rules.
  std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n"
      "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n";
  for (const MissingFamily& family : kMissing) {
    const std::string& face = family.script == Script::kLatin ? faces.latin : faces.cjk;
    // With no Chinese face, "PingFang SC" and "Microsoft YaHei" get no rule and go through the
    // normal fallback.
    if (face.empty()) continue;
    text += "  <match target=\"pattern\">\n    <test name=\"family\"><string>";
    text += family.name;
    // "assign" replaces just the family that matched and leaves the rest of the requested list in
    // place; "same" keeps its binding strength.
    text += "</string></test>\n    <edit name=\"family\" mode=\"assign\" binding=\"same\"><string>";
    text += escaped(face);
    text += "</string></edit>\n  </match>\n";
  }
  text += "</fontconfig>\n";
  return text;
}

Status<std::string> write_if_changed(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file counts as different and is written anew.
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text) return Unit{};
  }
  // Like every file of the account's the workbench makes, readable by the
  // account alone, in folders it makes for the account alone.
  std::error_code ec;
  std::filesystem::path made;
  // Creates the folders from the top down. One that already exists reports EEXIST and keeps its
  // mode; 0700 applies only to those made here.
  for (const auto& part : path.parent_path()) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return Unexpected("cannot create " + made.string() + ": " + std::strerror(errno));
    }
  }
  // In the same folder as the target, because rename replaces a file in one step only within a
  // file system. The process id keeps two running instances from writing to the same temporary
  // file.
  const std::filesystem::path temporary =
      path.string() + ".tmp" + std::to_string(static_cast<long>(getpid()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk may show only now; the stream is tested after
    // this for that reason.
    out.close();
    std::filesystem::permissions(
        temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return Unexpected("cannot write " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return Unexpected("cannot replace " + path.string() + ": " + ec.message());
  }
  return Unit{};
}

void use_font_aliases() {
  // A variable set to an empty string also counts as set.
  if (std::getenv("FONTCONFIG_FILE") != nullptr) return;
  const std::optional<FallbackFaces> faces = fallback_faces();
  if (!faces) return;
  const std::filesystem::path path = std::filesystem::path(g_get_user_cache_dir()) / "fontconfig" /
                                     (std::string(build::kBundleId) + ".conf");
  if (!write_if_changed(path, font_alias_config(*faces))) return;
  // Comes after fallback_faces, whose FcInit has already loaded the system configuration into this
  // process.
  setenv("FONTCONFIG_FILE", path.c_str(), 0);
}

}  // namespace vqr::shell
