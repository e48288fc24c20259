/*
 * Streams the offered package into a private file and hands that file out only after its signature
 * has been verified for this version and platform. The install overload for a file maps it back to
 * bytes and passes them to the one that takes a span.
 */
#include <cstdlib>

#include "core.hpp"
#include "signed_release.hpp"

namespace vqr::updater {

std::filesystem::path UpdaterCore::download_folder() const {
  if (!settings_.download_dir.empty()) return settings_.download_dir;
  if (!settings_.state_dir.empty()) return settings_.state_dir;
  // The error_code overload reports a missing temporary folder instead of throwing.
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

Result<PackageFile> UpdaterCore::download(const Offer& offer, const RequestOptions& options,
                                          const DownloadObserver& observer) const {
  if (!key_) return key_.error();
  // Created before the request, so a folder that cannot be used fails without any traffic.
  auto file = PackageFile::create(download_folder());
  if (!file) return file.error();
  HttpRequest request;
  request.url = offer.package.url;
  request.headers = options.headers;
  request.timeout = options.timeout;
  request.accept = "application/octet-stream";
  request.max_body = settings_.max_package_bytes;
  request.too_large_text =
      "the update package is larger than " + std::to_string(settings_.max_package_bytes) + " bytes";
  // Capturing `file` by reference is sound because http_get() blocks and the sink is not called
  // after it returns.
  request.sink = [&file](const char* data, std::size_t n) { return file->append(data, n); };

  HttpObserver http_observer{observer.started, observer.chunk};
  auto response = http_get(request, transport_, http_observer);
  if (!response) return response.error();
  if (response->status < 200 || response->status >= 300)
    return make_error(ErrorKind::kNetwork,
                      "Download request failed with status: " + std::to_string(response->status));
  // Reported when the transfer is complete but before verification, so an observer can see
  // "finished" and the call still fail.
  if (observer.finished) observer.finished();

  // What is verified is what the file holds, read back through its own
  // descriptor, not what passed through on the way.
  auto view = file->view();
  if (!view) return view.error();
  auto verified = verify_release(*key_, offer.package.signature, view->bytes(),
                                 offer.manifest.version, platform_);
  if (!verified) return verified.error();
  // Each failure above returns without `file`, so an unverified package does not reach the caller.
  return std::move(*file);
}

Status UpdaterCore::install(const Offer& offer, const PackageFile& package) const {
  auto view = package.view();
  if (!view) return view.error();
  // The span borrows from `view`, which stays in scope until the install has returned.
  return install(offer, view->bytes());
}

}  // namespace vqr::updater
