/*
 * Checks URLs against an allow-list of http and https origins, using libcurl's URL parser. The
 * UrlScope constructor reduces each entry to scheme, host and port, and sets aside those that are
 * not bare origins. admit then looks at the leading scheme, parses the text and asks allows
 * whether its origin is on the list. Allow-list entries and requested URLs go through the same
 * origin_of, so both sides are normalised alike.
 */
#include "scope.hpp"

#include <algorithm>

namespace vqr::http {

std::string ScopeError::display() const {
  if (kind == Kind::SchemeNotSupported) return "scheme " + detail + " not supported";
  return "url not allowed on the configured scope: " + detail;
}

namespace {

std::string get_part(const lazy::Curl& curl, CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  // A part that is absent and one that cannot be read both come back as an empty string.
  if (curl.url_get(url, part, &value, flags) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl.free(value);
  return out;
}

bool has_part(const lazy::Curl& curl, CURLU* url, CURLUPart part) {
  char* value = nullptr;
  const bool present = curl.url_get(url, part, &value, 0) == CURLUE_OK && value;
  curl.free(value);
  return present;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The scheme as RFC 3986 spells it, lower-cased; empty when there is none.
std::string leading_scheme(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size()) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool ok =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) break;
    ++i;
  }
  // Without a colon right after the name there is no scheme: "example.com/a" stops at the slash
  // and gives an empty result.
  if (i == 0 || i >= url.size() || url[i] != ':') return {};
  return lower(std::string(url.substr(0, i)));
}

CurlUrl parse(const lazy::Curl& curl, std::string_view text) {
  CurlUrl url(curl.url(), CurlUrlDeleter{&curl});
  if (!url) return nullptr;
  const std::string s(text);
  if (curl.url_set(url.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

}  // namespace

Origin origin_of(const lazy::Curl& curl, CURLU* url) {
  // A URL with credentials gets an empty origin, whose scheme is neither http nor https, so both
  // the constructor and allows turn it down.
  if (has_part(curl, url, CURLUPART_USER) || has_part(curl, url, CURLUPART_PASSWORD) ||
      has_part(curl, url, CURLUPART_OPTIONS)) {
    return {};
  }
  Origin o{lower(get_part(curl, url, CURLUPART_SCHEME)), lower(get_part(curl, url, CURLUPART_HOST)),
           get_part(curl, url, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (o.host.empty() || o.port.empty()) return {};
  return o;
}

std::string url_text(const lazy::Curl& curl, CURLU* url) {
  return get_part(curl, url, CURLUPART_URL);
}

std::string loggable_url(const lazy::Curl& curl, std::string_view text) {
  const std::string scheme = leading_scheme(text);
  if (scheme == "data") return "data:…";
  CurlUrl url(curl.url(), CurlUrlDeleter{&curl});
  const std::string s(text);
  if (!url ||
      curl.url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "(unreadable url)";
  // Setting a part to null removes it, so credentials, query and fragment do not reach the
  // returned text.
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl.url_set(url.get(), part, nullptr, 0);
  return url_text(curl, url.get());
}

UrlScope::UrlScope(const lazy::Curl& curl, const std::vector<std::string>& allow_list)
    : curl_(curl) {
  for (const auto& entry : allow_list) {
    CurlUrl url = parse(curl_, entry);
    Origin o = url ? origin_of(curl_, url.get()) : Origin{};
    const std::string path = url ? get_part(curl_, url.get(), CURLUPART_PATH) : "";
    // The scheme test must stay first: for an entry that did not parse, the scheme is empty and
    // the condition ends there, before has_part would be given a null handle.
    if ((o.scheme != "http" && o.scheme != "https") || (path != "/" && !path.empty()) ||
        has_part(curl_, url.get(), CURLUPART_QUERY)) {
      rejected_.push_back(entry);
      continue;
    }
    allowed_.push_back(std::move(o));
  }
}

bool UrlScope::allows(CURLU* url) const {
  const Origin o = origin_of(curl_, url);
  if (o.scheme != "http" && o.scheme != "https") return false;
  return std::find(allowed_.begin(), allowed_.end(), o) != allowed_.end();
}

Expected<Admitted, ScopeError> UrlScope::admit(std::string_view text) const {
  const std::string scheme = leading_scheme(text);
  // A data URL is admitted without an origin check and carries a null handle, so callers must look
  // at the flag before using the handle.
  if (scheme == "data") return Admitted{true, nullptr, std::string(text)};
  if (scheme.empty())
    return Unexpected(ScopeError{ScopeError::Kind::NotAllowed, std::string(text)});
  if (scheme != "http" && scheme != "https") {
    return Unexpected(ScopeError{ScopeError::Kind::SchemeNotSupported, scheme});
  }
  CurlUrl url = parse(curl_, text);
  if (!url || !allows(url.get())) {
    return Unexpected(ScopeError{ScopeError::Kind::NotAllowed, std::string(text)});
  }
  return Admitted{false, std::move(url), std::string(text)};
}

}  // namespace vqr::http
