/*
 * Decides by plain text checks, without any state, whether a page's method, header name or header
 * value may go into a request. Names are folded to one letter case before they are compared, so
 * the entries of each list have to be written in that case. The header check hands the values of
 * override headers to the method check, so a method refused directly is refused there too.
 */
#include "vqr/http/request_rules.hpp"

#include <array>
#include <cctype>
#include <cstring>

namespace vqr::http {

namespace {

constexpr std::array<std::string_view, 22> kForbiddenHeaders = {
    "accept-charset",
    "accept-encoding",
    "access-control-request-headers",
    "access-control-request-method",
    "access-control-request-private-network",
    "connection",
    "content-length",
    "cookie",
    "cookie2",
    "date",
    "dnt",
    "expect",
    "host",
    "keep-alive",
    "origin",
    "referer",
    "set-cookie",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "via",
};
constexpr std::array<std::string_view, 3> kMethodOverrides = {
    "x-http-method", "x-http-method-override", "x-method-override"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A method override names one or more methods, separated by commas.
bool overrides_to_forbidden(std::string_view value) {
  // Each round tests the text up to the next comma, or all that is left when there is none. "GET,
  // trace" gives "GET", which passes, then " trace", which is trimmed and refused.
  while (true) {
    const std::size_t comma = value.find(',');
    if (is_forbidden_method(trimmed(value.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const unsigned char c : s) {
    // strchr also finds the NUL that ends its list, so without the test before it a NUL byte would
    // count as a token character.
    if (!(std::isalnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c)))) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  // The length is given because a view built from the bare literal would end before the NUL and
  // never look for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_forbidden_method(std::string_view method) {
  const std::string m = upper(method);
  return m == "CONNECT" || m == "TRACE" || m == "TRACK";
}

bool is_forbidden_header(std::string_view name, std::string_view value) {
  const std::string n = lower(name);
  for (std::string_view forbidden : kForbiddenHeaders) {
    if (n == forbidden) return true;
  }
  if (n.starts_with("proxy-") || n.starts_with("sec-")) return true;
  for (std::string_view override_name : kMethodOverrides) {
    if (n == override_name) return overrides_to_forbidden(value);
  }
  return false;
}

std::string normalized_method(std::string_view method) {
  const std::string m = upper(method);
  for (std::string_view standard : {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"}) {
    if (m == standard) return m;
  }
  return std::string(method);
}

}  // namespace vqr::http
