#pragma once

// One GET through libcurl with the updater's transport rules: TLS verified,
// redirects only to https, a hard cap on the body whether or not its size is
// announced.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vqr/updater/result.hpp"

namespace vqr::updater {

// Transport settings that never come from the page. `ca_file` comes from the
// updater's settings, which only test builds fill.
struct Transport {
  std::string user_agent;
  std::string ca_file;
  // A server that never answers, or trickles, must not hold a check or a
  // download forever: the connection (TLS included) must be up within
  // `connect_timeout`, and then average at least `low_speed_bytes` a second
  // over any `low_speed_time`.
  std::chrono::milliseconds connect_timeout{30000};
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  // A whole request, the body included, never takes longer; a page's own
  // limit may only be shorter.
  std::chrono::milliseconds total_timeout{std::chrono::minutes(30)};
  // Loopback, private and link-local servers are refused unless this is set
  // (development builds and tests): the feed names the package's URL, and
  // must not make the host reach into the agent's own network.
  bool allow_local_addresses = false;
  // The one proxy requests go through; empty: none. The *_proxy variables of
  // the environment are never used: whoever can set them for the agent's
  // session must not be able to pick where updates come from.
  std::string proxy = {};
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::string accept;
  std::size_t max_body = 0;
  std::string too_large_text;  // the error when the body passes max_body
  // Where a 2xx body goes instead of HttpResponse::body; its failure ends the
  // request with that error.
  std::function<Status(const char*, std::size_t)> sink;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

struct HttpObserver {
  // Once, before any body byte, for a 2xx answer: its Content-Length if given.
  std::function<void(std::optional<std::uint64_t>)> started;
  std::function<void(std::size_t)> chunk;
};

// True for addresses the updater never reaches outside development builds:
// loopback, private, link-local, shared, unspecified and multicast, in IPv4
// and IPv6 (IPv4-mapped included). Text that is no address is not local.
bool is_local_address(std::string_view address);

// The URL as logs and errors show it: scheme, host, port and path; never a
// user, a password, a query or a fragment, which may carry credentials.
std::string loggable_url(const std::string& url);

// Why the feed's package URL cannot be used, or nothing: it must be https,
// name no user or password and, unless `allow_local`, no local host.
std::optional<std::string> package_url_problem(const std::string& url, bool allow_local);

// Fails only when no answer came (or the answer broke the rules); any status
// is a response. A non-2xx body is not kept.
Result<HttpResponse> http_get(const HttpRequest& request, const Transport& transport,
                              const HttpObserver& observer = {});

}  // namespace vqr::updater
