/*
 * Performs one blocking GET and collects the body in memory. http_get sets up the handle, and curl
 * then calls on_data for each piece of the body; the two share a Transfer on http_get's stack.
 * on_data reads the status at the first piece, reports the start, enforces the cap and, when the
 * status or the size makes it stop, leaves a flag saying why. After the transfer http_get reads
 * those flags before curl's own result code, since a stop by on_data reaches curl only as a failed
 * write.
 */
#include "http.hpp"

#include <memory>

#include "vqr/lazy/curl.hpp"

namespace vqr::updater {
namespace {

struct CurlDeleter {
  const lazy::Curl* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const lazy::Curl* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

struct Transfer {
  const lazy::Curl* api = nullptr;
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const HttpObserver* observer = nullptr;
  HttpResponse response;
  bool started = false;
  bool unsuccessful = false;
  bool too_large = false;
};

std::optional<std::uint64_t> content_length(const lazy::Curl& api, CURL* curl) {
  curl_off_t length = -1;
  api.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // The length stays -1 when the server announced none, as with a chunked answer; 0 is a real
  // length and is passed on.
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Runs inside curl: must not throw.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    if (!t->started) {
      t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
      if (!is_2xx(t->response.status)) {
        t->unsuccessful = true;
        // Taking fewer bytes than offered makes curl abort, so an error page is not downloaded in
        // full; http_get then returns the bare status.
        return 0;
      }
      t->started = true;
      if (t->observer->started) t->observer->started(content_length(*t->api, t->curl));
    }
    // Tested before the bytes are added, so the body never passes the cap: with max_body 100 and
    // 90 held, 10 more fit and 11 end the transfer.
    if (t->response.body.size() + n > t->request->max_body) {
      t->too_large = true;
      return 0;
    }
    t->response.body.insert(t->response.body.end(), data, data + n);
    if (t->observer->chunk) t->observer->chunk(n);
    return n;
  } catch (...) {
    // An exception, from an observer or from growing the body, sets no flag and so ends as the
    // general request error in http_get.
    return 0;
  }
}

Error network_error(std::string text) { return make_error(ErrorKind::kNetwork, std::move(text)); }

}  // namespace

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

  // curl keeps only a pointer to this list, so it must live until easy_perform has returned.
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
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Calls run on threads of their own, where signal-based timeouts in curl could disturb the whole
  // process.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_USERAGENT, transport.user_agent.c_str());
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Stops a body whose announced length is over the cap before it is read; on_data covers the ones
  // with no length.
  api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!transport.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, transport.ca_file.c_str());
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(transport.connect_timeout.count()));
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, transport.low_speed_bytes);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(transport.low_speed_time.count()));
  if (request.timeout)
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

  char error_buffer[CURL_ERROR_SIZE] = {};
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode rc = api.easy_perform(c);

  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return network_error(request.too_large_text);
  if (t.unsuccessful) return std::move(t.response);
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] ? error_buffer : api.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT ||
        rc == CURLE_COULDNT_RESOLVE_HOST)
      detail = "the update server is too slow or unreachable (" + detail + ")";
    return network_error("error sending request for url (" + request.url + "): " + detail);
  }
  // An empty body never reaches on_data, so a 204, say, gets its status read and its start
  // reported here.
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (is_2xx(t.response.status) && !t.started && observer.started)
    observer.started(content_length(api, c));
  return std::move(t.response);
}

}  // namespace vqr::updater
