/*
 * Answers WebKit's requests under the shell's own URI scheme from the asset table. install()
 * registers the scheme with this object as raw callback data, so the handler must stay alive as
 * long as the context can send it requests. Each request goes through answer(), where a found
 * asset and an error take the same path: asset_response() turns either into status, headers and
 * body under the stored policy, and the request is finished with that.
 */
#include "scheme_handler.hpp"

#include <libsoup/soup.h>
#include <spdlog/logger.h>

#include <utility>

#include "gobject_ptr.hpp"
#include "origin.hpp"
#include "probes.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/shell/asset_response.hpp"

namespace vqr::shell {

namespace {

// Another host under our scheme is a page we do not serve, whatever its path.
bool for_our_host(const char* uri) {
  // A URI that does not parse gives null and counts as another host; g_strcmp0 also accepts a URI
  // without a host.
  const GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  return parsed && g_strcmp0(g_uri_get_host(parsed.get()), kSchemeHost) == 0;
}

}  // namespace

SchemeHandler::SchemeHandler(AssetTable assets, std::string policy)
    : assets_(std::move(assets)),
      policy_(std::move(policy)),
      log_(desktop::logger_for("vqr_desktop::shell")) {}

void SchemeHandler::install(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, &SchemeHandler::on_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void SchemeHandler::on_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<const SchemeHandler*>(data)->answer(request);
}

void SchemeHandler::answer(WebKitURISchemeRequest* request) const {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path ? raw_path : "";
  auto served = for_our_host(webkit_uri_scheme_request_get_uri(request))
                    ? assets_.serve(path)
                    : Expected<ServedAsset, AssetError>(
                          Unexpected(AssetError{AssetError::Kind::NotFound, path}));
  // Copied now because the asset is moved into the reply below, while the probe at the end still
  // needs its key.
  const std::string key = served ? served->key : std::string();
  if (!served) log_->warn("{}", served.error().display());
  AssetResponse reply = asset_response(std::move(served), policy_);

  // The bytes stay in the table's cache; the stream only holds a reference.
  auto* body = new std::shared_ptr<const std::string>(std::move(reply.body));
  const auto size = static_cast<gint64>((*body)->size());
  // The free function receives the heap-held shared_ptr, not the data pointer. It runs when the
  // last reference to the GBytes goes, which may be after this method returns, so the text stays
  // valid while WebKit is still reading the stream.
  const GBytesPtr content(g_bytes_new_with_free_func(
      (*body)->data(), (*body)->size(),
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, body));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(content.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), reply.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  // Replies with another status leave no mark, so the timeline lists only assets that were
  // delivered.
  if (reply.status == 200) probes::asset_served(key, static_cast<std::size_t>(size));
}

}  // namespace vqr::shell
