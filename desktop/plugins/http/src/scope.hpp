#pragma once

// Which URLs the bridge may reach. The decision is made on the same parsed
// URL that later makes the request, so the parser cannot disagree with itself.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vqr/base/expected.hpp"
#include "vqr/lazy/curl.hpp"

namespace vqr::http {

// Every function here takes the libcurl table the bridge loaded.
struct CurlUrlDeleter {
  const lazy::Curl* curl = nullptr;
  void operator()(CURLU* u) const { curl->url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct ScopeError {
  enum class Kind { SchemeNotSupported, NotAllowed } kind;
  std::string detail;  // the scheme or the URL
  std::string display() const;
};

struct Admitted {
  bool data = false;  // a data: URL, served without a network request
  CurlUrl url;        // http(s) only
  std::string text;   // the URL as given
};

// Origin parts in the form the matcher compares.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

class UrlScope {
 public:
  // Entries that are not plain http(s) origins are reported in `rejected`.
  UrlScope(const lazy::Curl& curl, const std::vector<std::string>& allow_list);

  const std::vector<std::string>& rejected() const { return rejected_; }

  Expected<Admitted, ScopeError> admit(std::string_view url) const;
  // Whether an already parsed URL (a redirect target) is inside the scope.
  bool allows(CURLU* url) const;

 private:
  const lazy::Curl& curl_;
  std::vector<Origin> allowed_;
  std::vector<std::string> rejected_;
};

// The origin of a parsed URL; empty scheme when it carries userinfo or its
// parts cannot be read.
Origin origin_of(const lazy::Curl& curl, CURLU* url);

std::string url_text(const lazy::Curl& curl, CURLU* url);

// A URL as the log may show it: scheme, host, port and path, without user
// information, query or fragment, which may carry credentials; "data:…" for
// a data URL and "(unreadable url)" when it cannot be parsed.
std::string loggable_url(const lazy::Curl& curl, std::string_view url);

}  // namespace vqr::http
