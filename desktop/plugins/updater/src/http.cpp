/*
 * Makes blocking HTTPS GET requests through a libcurl that is looked up at run time, and decides
 * which URLs and addresses an update may come from. http_get() sets up one handle and shares a
 * Transfer with on_data(), which checks the status, enforces the size limit and passes the body
 * on. check_peer() can stop a request once the connected address is known. After the transfer,
 * http_get() reads what these callbacks recorded to choose between a response and an error.
 */
#include "http.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "vqr/lazy/curl.hpp"

namespace vqr::updater {
namespace {

// curl's functions are reached through the loaded table, so each deleter carries a pointer to it.
struct CurlDeleter {
  const lazy::Curl* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct UrlDeleter {
  const lazy::Curl* api;
  void operator()(CURLU* u) const { api->url_cleanup(u); }
};
struct SlistDeleter {
  const lazy::Curl* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

// The state on_data() and http_get() share for one request. The flags and sink_error record why
// the callback stopped, because curl itself reports just a failed write.
struct Transfer {
  const lazy::Curl* api = nullptr;
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const HttpObserver* observer = nullptr;
  HttpResponse response;
  bool started = false;
  bool unsuccessful = false;
  bool too_large = false;
  std::size_t received = 0;
  std::optional<Error> sink_error;
};

std::optional<std::uint64_t> content_length(const lazy::Curl& api, CURL* curl) {
  curl_off_t length = -1;
  api.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // curl gives -1 when the server announced no length, for example with a chunked response.
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Runs inside curl: must not throw.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    // The status is known by the time the first body block arrives. An error page is cut off here,
    // so it reaches neither the sink nor the stored body.
    if (!t->started) {
      t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
      if (!is_2xx(t->response.status)) {
        t->unsuccessful = true;
        // Returning a count other than n makes curl abort the transfer.
        return 0;
      }
      t->started = true;
      if (t->observer->started) t->observer->started(content_length(*t->api, t->curl));
    }
    // Counts the bytes that really arrive, which also covers a response that announces no length.
    // With a limit of 1048576 and 1040000 received, a block of 16384 would make 1056384, so the
    // whole block is dropped.
    if (t->received + n > t->request->max_body) {
      t->too_large = true;
      return 0;
    }
    t->received += n;
    if (t->request->sink) {
      if (auto written = t->request->sink(data, n); !written) {
        t->sink_error = written.error();
        return 0;
      }
    } else {
      t->response.body.insert(t->response.body.end(), data, data + n);
    }
    if (t->observer->chunk) t->observer->chunk(n);
    return n;
  } catch (...) {
    // A sink or observer that throws must not unwind through curl's C code; the transfer is
    // aborted instead and http_get() returns an error.
    return 0;
  }
}

Error network_error(std::string text) { return make_error(ErrorKind::kNetwork, std::move(text)); }

// Called once a connection is up, before the request goes out, with the
// address actually connected to: a name that resolves to a local address is
// caught too.
int check_peer(void* user, char* peer_ip, char*, int, int) noexcept {
  auto* refused = static_cast<std::string*>(user);
  // Recording the address lets http_get() name it, since curl's own code says only that a callback
  // aborted. Redirects are covered as well, because curl makes this call again for the requests
  // that follow them.
  if (peer_ip && is_local_address(peer_ip)) {
    *refused = peer_ip;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

bool in_v4(const std::uint8_t* a, std::uint8_t b0, int prefix_bits, std::uint8_t b1 = 0) {
  const std::uint32_t addr =
      (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  const std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
  // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 gets its mask separately.
  const std::uint32_t mask = prefix_bits == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_bits);
  return (addr & mask) == (net & mask);
}

bool is_local_v4(const std::uint8_t* a) {
  return in_v4(a, 0, 8) || in_v4(a, 10, 8) || in_v4(a, 127, 8) || in_v4(a, 100, 10, 64) ||
         in_v4(a, 169, 16, 254) || in_v4(a, 172, 12, 16) || in_v4(a, 192, 16, 168) ||
         in_v4(a, 198, 15, 18) || a[0] >= 224;
}

}  // namespace

bool is_local_address(std::string_view text) {
  const std::string address(text);
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return is_local_v4(bytes);
  // Text that is not an address, such as a host name, counts as not local here; what a name
  // resolves to is left to check_peer().
  if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped, 12) == 0) return is_local_v4(bytes + 12);
  bool zero_head = true;
  for (int i = 0; i < 15; ++i) zero_head = zero_head && bytes[i] == 0;
  if (zero_head && (bytes[15] == 0 || bytes[15] == 1)) return true;  // :: and ::1
  // The masks keep just the prefix bits: 0xfe accepts fc and fd as the first byte, and 0xc0
  // accepts fe80 up to febf.
  return (bytes[0] & 0xfe) == 0xfc ||                                // unique local
         (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) ||          // link-local
         bytes[0] == 0xff;                                           // multicast
}

// Drops the user, password, options, query and fragment, which may carry credentials, before a URL
// goes into a log or message. A URL that does not parse is replaced by fixed text and not echoed.
std::string loggable_url(const std::string& url) {
  auto loaded = lazy::libcurl();
  if (!loaded) return "(a URL)";
  const lazy::Curl& api = **loaded;
  std::unique_ptr<CURLU, UrlDeleter> parsed(api.url(), UrlDeleter{&api});
  if (!parsed || api.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "(not a URL)";
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    api.url_set(parsed.get(), part, nullptr, 0);
  char* text = nullptr;
  if (api.url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr)
    return "(not a URL)";
  std::string out(text);
  // The text was allocated by curl and must go back through curl's own free.
  api.free(text);
  return out;
}

// Returns the reason the URL is refused, or nothing when it may be used. allow_local lifts just
// the local host test; https, no credentials and a host are still required.
std::optional<std::string> package_url_problem(const std::string& url, bool allow_local) {
  auto loaded = lazy::libcurl();
  if (!loaded) return loaded.error().display();
  const lazy::Curl& api = **loaded;
  std::unique_ptr<CURLU, UrlDeleter> parsed(api.url(), UrlDeleter{&api});
  if (!parsed || api.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "it is not a URL";
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (api.url_get(parsed.get(), which, &text, 0) != CURLUE_OK || text == nullptr)
      return std::nullopt;
    std::string out(text);
    api.free(text);
    return out;
  };
  // A missing part is an empty optional, which also differs from "https" and is refused.
  if (part(CURLUPART_SCHEME) != "https") return "it does not use https";
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return "it names a user or a password";
  auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return "it names no host";
  if (allow_local) return std::nullopt;
  // curl returns an IPv6 host in its brackets, which inet_pton does not accept, so "[::1]" is
  // tested as "::1".
  std::string bare = *host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  // Case and trailing dots do not change which host a name means: "LocalHost." is compared as
  // "localhost".
  std::string lower = bare;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower == "localhost" || lower.ends_with(".localhost") || is_local_address(bare))
    return "it names a local host";
  return std::nullopt;
}

namespace {}  // namespace

// Blocks until the transfer ends. A result means only that the server answered, so callers must
// look at the status; the body is empty when a sink took it or the status was not 2xx.
Result<HttpResponse> http_get(const HttpRequest& request, const Transport& transport,
                              const HttpObserver& observer) {
  auto loaded = lazy::libcurl();
  if (!loaded) return network_error(loaded.error().display());
  const lazy::Curl& api = **loaded;
  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{&api});
  if (!curl) return network_error("could not create an HTTP client");
  CURL* c = curl.get();

  Transfer t;
  t.api = &api;
  t.curl = c;
  t.request = &request;
  t.observer = &observer;

  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&api});
  auto add_header = [&](const std::string& line) {
    headers.reset(api.slist_append(headers.release(), line.c_str()));
  };
  if (!request.accept.empty()) add_header("Accept: " + request.accept);
  for (const auto& [name, value] : request.headers) {
    // A name or value with line breaks would smuggle in other headers.
    if (name.find_first_of("\r\n:") != std::string::npos || name.empty() ||
        value.find_first_of("\r\n") != std::string::npos)
      return make_error(ErrorKind::kArgument, "invalid request header `" + name + "`");
    add_header(name + ": " + value);
  }

  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The https limit is set for redirects too, so none of the up to ten hops can fall back to plain
  // HTTP.
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Requests run on worker threads, where curl must not use signals for its timeouts.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_USERAGENT, transport.user_agent.c_str());
  // curl keeps the pointer without copying the list, so `headers` has to outlive easy_perform().
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Lets curl refuse an announced length over the limit before the body is fetched.
  api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!transport.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, transport.ca_file.c_str());
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(transport.connect_timeout.count()));
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, transport.low_speed_bytes);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(transport.low_speed_time.count()));
  const auto total = request.timeout ? std::min(*request.timeout, transport.total_timeout)
                                     : transport.total_timeout;
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  // Set even when empty: an empty string turns proxies off, while leaving the option unset would
  // let curl read the environment's variables.
  api.easy_setopt(c, CURLOPT_PROXY, transport.proxy.c_str());
  std::string refused_peer;
  // Through a proxy the address connected to is the proxy's, which the
  // company chose; the URL's own host is checked before (package_url_problem).
  if (!transport.allow_local_addresses && transport.proxy.empty()) {
    api.easy_setopt(c, CURLOPT_PREREQFUNCTION, check_peer);
    api.easy_setopt(c, CURLOPT_PREREQDATA, &refused_peer);
  }

  // Starts zeroed so that an untouched buffer reads as empty and the general text for the code is
  // used instead.
  char error_buffer[CURL_ERROR_SIZE] = {};
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode rc = api.easy_perform(c);

  // The recorded reasons come before rc, because a stop made by a callback also leaves rc as an
  // error and would otherwise be reported as a vague transfer failure.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return network_error(request.too_large_text);
  if (t.sink_error) return *t.sink_error;
  if (!refused_peer.empty())
    return network_error("the update server's address " + refused_peer +
                         " is a local one, which updates never come from");
  // A refused status is an answer, not a transport error: the response goes back with its status
  // for the caller to judge.
  if (t.unsuccessful) return std::move(t.response);
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] ? error_buffer : api.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT ||
        rc == CURLE_COULDNT_RESOLVE_HOST)
      detail = "the update server is too slow or unreachable (" + detail + ")";
    return network_error("error sending request for url (" + loggable_url(request.url) +
                         "): " + detail);
  }
  // on_data() does not run for a response without a body, such as the 204 that check() looks for,
  // so the status is read here.
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  // An empty 2xx body has not triggered `started` either, so the observer is told now.
  if (is_2xx(t.response.status) && !t.started && observer.started)
    observer.started(content_length(api, c));
  return std::move(t.response);
}

}  // namespace vqr::updater
