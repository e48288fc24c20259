/*
 * Reduces a URI to its scheme, host with port, and path, dropping user information, query and
 * fragment. Text without a valid scheme is replaced altogether.
 */
#include <cctype>

#include "vqr/desktop/logging.hpp"

namespace vqr::desktop {

namespace {

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (const char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

}  // namespace

std::string loggable_uri(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || !is_scheme(uri.substr(0, colon))) {
    return "(unreadable uri)";
  }
  const std::string scheme(uri.substr(0, colon));
  if (uri.substr(colon, 3) != "://") return scheme + ":…";
  const std::string_view rest = uri.substr(colon + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Must run before the user information is cut from host, whose length marks where the path
  // starts. From "me:pw@host/a?x=1" this takes "/a".
  const std::string_view path = rest.substr(host.size(), rest.find_first_of("?#") - host.size());
  // The last @ counts: "a@b@host" leaves "host".
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  return scheme + "://" + std::string(host) + std::string(path);
}

}  // namespace vqr::desktop
