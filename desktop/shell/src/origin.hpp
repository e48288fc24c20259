#pragma once

// Where the shell's own documents come from.

#include <string_view>

namespace vqr::shell {

inline constexpr const char* kScheme = "vqr";
inline constexpr const char* kSchemeHost = "localhost";
inline constexpr const char* kStartUrl = "vqr://localhost/index.html";
inline constexpr const char* kDocumentOrigin = "vqr://localhost";

// True for a URI served by the private scheme's host; null is not.
inline bool is_local(const char* uri) {
  return uri && std::string_view(uri).starts_with("vqr://localhost/");
}

}  // namespace vqr::shell
