#include "http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vqr::updater {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const HttpObserver* observer = nullptr;
  HttpResponse response;
  bool started = false;
  bool unsuccessful = false;
  bool too_large = false;
};

std::optional<std::uint64_t> content_length(CURL* curl) {
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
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
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
      if (!is_2xx(t->response.status)) {
        t->unsuccessful = true;
        return 0;
      }
      t->started = true;
      if (t->observer->started) t->observer->started(content_length(t->curl));
    }
    if (t->response.body.size() + n > t->request->max_body) {
      t->too_large = true;
      return 0;
    }
    t->response.body.insert(t->response.body.end(), data, data + n);
    if (t->observer->chunk) t->observer->chunk(n);
    return n;
  } catch (...) {
    return 0;
  }
}

Error network_error(std::string text) { return make_error(ErrorKind::kNetwork, std::move(text)); }

}  // namespace

Result<HttpResponse> http_get(const HttpRequest& request, const Transport& transport,
                              const HttpObserver& observer) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return network_error("could not create an HTTP client");
  CURL* c = curl.get();

  Transfer t;
  t.curl = c;
  t.request = &request;
  t.observer = &observer;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  if (!request.accept.empty()) add_header("Accept: " + request.accept);
  for (const auto& [name, value] : request.headers) {
    // A name or value with line breaks would smuggle in other headers.
    if (name.find_first_of("\r\n:") != std::string::npos || name.empty() ||
        value.find_first_of("\r\n") != std::string::npos)
      return make_error(ErrorKind::kArgument, "invalid request header `" + name + "`");
    add_header(name + ": " + value);
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, transport.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!transport.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, transport.ca_file.c_str());
  if (!request.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(transport.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, transport.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(transport.low_speed_time.count()));
  if (request.timeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode rc = curl_easy_perform(c);

  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return network_error(request.too_large_text);
  if (t.unsuccessful) return std::move(t.response);
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT ||
        rc == CURLE_COULDNT_RESOLVE_HOST)
      detail = "the update server is too slow or unreachable (" + detail + ")";
    return network_error("error sending request for url (" + request.url + "): " + detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (is_2xx(t.response.status) && !t.started && observer.started)
    observer.started(content_length(c));
  return std::move(t.response);
}

}  // namespace vqr::updater
