/*
 * Fetches an offered package into memory and returns its bytes only after verify_release accepts
 * them for the offered version and this platform. The settings supply the size cap, the caller
 * supplies headers and timeout, and http_get applies them. An error at any step goes straight back
 * to the caller and the bytes are dropped.
 */
#include "core.hpp"
#include "signed_release.hpp"

namespace vqr::updater {

Result<std::vector<std::uint8_t>> UpdaterCore::download(const Offer& offer,
                                                        const RequestOptions& options,
                                                        const DownloadObserver& observer) const {
  if (!key_) return key_.error();
  HttpRequest request;
  request.url = offer.package.url;
  request.headers = options.headers;
  request.timeout = options.timeout;
  request.accept = "application/octet-stream";
  // The signature, not the transport, is what makes the package trustworthy,
  // so a plain-http package URL is only worth a warning.
  request.allow_plain_http = true;
  request.max_body = settings_.max_package_bytes;
  request.too_large_text =
      "the update package is larger than " + std::to_string(settings_.max_package_bytes) + " bytes";
  if (!is_https(request.url))
    log(LogLevel::kWarn,
        "the update download URL " + request.url + " does not use the `https` protocol");

  HttpObserver http_observer{observer.started, observer.chunk};
  auto response = http_get(request, transport_, http_observer);
  if (!response) return response.error();
  if (response->status < 200 || response->status >= 300)
    return make_error(ErrorKind::kNetwork,
                      "Download request failed with status: " + std::to_string(response->status));
  // Marks the end of the transfer, not a good package: the signature check still follows, so a
  // caller can see `finished` and then get an error.
  if (observer.finished) observer.finished();

  auto verified = verify_release(*key_, offer.package.signature, response->body,
                                 offer.manifest.version, platform_);
  if (!verified) return verified.error();
  return std::move(response->body);
}

}  // namespace vqr::updater
