#pragma once

// One GET through libcurl with the updater's transport rules: TLS verified,
// redirects only to https, a hard cap on the body whether or not its size is
// announced.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::string accept;
  bool allow_plain_http = false;  // the first request only; redirects always need https
  std::size_t max_body = 0;
  std::string too_large_text;  // the error when the body passes max_body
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

// Fails only when no answer came (or the answer broke the rules); any status
// is a response. A non-2xx body is not kept.
Result<HttpResponse> http_get(const HttpRequest& request, const Transport& transport,
                              const HttpObserver& observer = {});

}  // namespace vqr::updater
