#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vqr::http {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; whitespace is skipped. nullopt when invalid.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vqr::http
