#include <mutex>

#include "library.hpp"
#include "loaders.hpp"

namespace vqr::lazy {

Expected<Curl, LoadError> load_curl(const char* soname) {
  auto bind = Binder::open(soname);
  if (!bind) return Unexpected(std::move(bind).error());
  Curl c{};
  (*bind)(c.global_init, "curl_global_init");
  (*bind)(c.easy_init, "curl_easy_init");
  (*bind)(c.easy_setopt, "curl_easy_setopt");
  (*bind)(c.easy_getinfo, "curl_easy_getinfo");
  (*bind)(c.easy_perform, "curl_easy_perform");
  (*bind)(c.easy_cleanup, "curl_easy_cleanup");
  (*bind)(c.easy_strerror, "curl_easy_strerror");
  (*bind)(c.easy_unescape, "curl_easy_unescape");
  (*bind)(c.free, "curl_free");
  (*bind)(c.slist_append, "curl_slist_append");
  (*bind)(c.slist_free_all, "curl_slist_free_all");
  (*bind)(c.share_init, "curl_share_init");
  (*bind)(c.share_setopt, "curl_share_setopt");
  (*bind)(c.share_cleanup, "curl_share_cleanup");
  (*bind)(c.url, "curl_url");
  (*bind)(c.url_set, "curl_url_set");
  (*bind)(c.url_get, "curl_url_get");
  (*bind)(c.url_cleanup, "curl_url_cleanup");
  if (auto done = bind->finish(); !done) return Unexpected(std::move(done).error());
  return c;
}

namespace {

constexpr const char* kSoname = "libcurl.so.4";

// Global initialisation is not thread-safe in every libcurl build and must
// come before any other call, so it runs here, once, inside the load.
Expected<Curl, LoadError> load_and_initialise() {
  auto loaded = load_curl(kSoname);
  if (!loaded) return loaded;
  const CURLcode rc = loaded->global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Unexpected(
        LoadError{kSoname, std::string("curl_global_init failed: ") + loaded->easy_strerror(rc)});
  }
  return loaded;
}

}  // namespace

Expected<const Curl*, LoadError> libcurl() {
  static std::once_flag once;
  // Never freed: a transfer thread still ending at exit may use the table.
  static const Expected<Curl, LoadError>* outcome = nullptr;
  std::call_once(once, [] { outcome = new Expected<Curl, LoadError>(load_and_initialise()); });
  if (!*outcome) return Unexpected(outcome->error());
  return &outcome->value();
}

}  // namespace vqr::lazy
