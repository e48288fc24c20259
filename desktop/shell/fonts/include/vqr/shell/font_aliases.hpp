#pragma once

// The page's font stack names eight families that Linux systems do not have.
// WebKit asks fontconfig for each of them, for every size and weight, before
// it reaches `sans-serif`, and for every CJK glyph it walks the whole stack
// again before the system fallback finds a font that has it. A private
// fontconfig configuration for the web process answers those names with the
// faces the fallback picks anyway, so each name is found at once and every
// glyph stays where it was.

#include <filesystem>
#include <optional>
#include <string>

#include "vqr/base/expected.hpp"

namespace vqr::shell {

// What the system's fallback paints the page's text with: the face
// `sans-serif` resolves to, and the face it finds for Chinese text (empty when
// no installed font has Chinese glyphs).
struct FallbackFaces {
  std::string latin;
  std::string cjk;
};

// Asks this process's fontconfig (the system configuration); nullopt when
// fontconfig finds no font at all.
std::optional<FallbackFaces> fallback_faces();

// The configuration: the system's own (/etc/fonts/fonts.conf), then one rule
// per missing family of the stack, naming the face that answers it.
std::string font_alias_config(const FallbackFaces& faces);

// Writes `text` to `path` unless the file already holds exactly that; the
// file is replaced whole, never left half written.
Status<std::string> write_if_changed(const std::filesystem::path& path, const std::string& text);

// Before GTK starts: points the fontconfig of the web processes this process
// starts (outside the web sandbox) at the configuration, kept in the user's
// fontconfig cache folder.
// This process keeps the system configuration. Leaves a FONTCONFIG_FILE that
// is already set alone, and changes nothing when the file cannot be written.
void use_font_aliases();

}  // namespace vqr::shell
