#pragma once

// Row versions are opaque text to the outbox. Pages and servers may still
// send one as a JSON number; it is then kept as its decimal text rather than
// dropped, since a lost base version silently turns off the conflict check.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vqr::sync {

// A string as it is; an integer as its decimal text; a number with a
// fraction as its shortest JSON text ("1001.5"), and one without as an
// integer ("1e3" is "1000"). nullopt for null and every other type.
std::optional<std::string> version_text(const nlohmann::json& value);

// The value with a numeric "version" member turned into its text, when it is
// an object; anything else is returned as it is.
nlohmann::json with_text_version(nlohmann::json row);

}  // namespace vqr::sync
