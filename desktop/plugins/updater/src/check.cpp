#include "core.hpp"

#include "bundle_folder.hpp"

#include <nlohmann/json.hpp>

namespace vqr::updater {

UpdaterCore::UpdaterCore(UpdaterSettings settings, Transport transport, PlatformNames platform)
    : settings_(std::move(settings)),
      transport_(std::move(transport)),
      platform_(std::move(platform)) {
  if (transport_.user_agent.empty())
    transport_.user_agent = "vqr-updater/" + settings_.current_version;
}

void UpdaterCore::log(LogLevel level, const std::string& text) const {
  if (settings_.log) settings_.log(level, text);
}

Result<std::optional<Offer>> UpdaterCore::check(const CheckOptions& options) const {
  auto current = parse_semver(settings_.current_version);
  if (!current)
    return make_error(ErrorKind::kConfig,
                      "the running version is not a semantic version: " + current.error().message);
  // Files the package manager owns are its to replace; nothing is fetched.
  if (updated_by_package_manager(install_dir(), settings_.bundle_id))
    return package_manager_error();
  PlatformNames names = platform_;
  if (!options.target.empty()) names.target = options.target;

  std::optional<Error> last_error;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : settings_.endpoints) {
    HttpRequest request;
    request.url = fill_endpoint(endpoint, names, settings_.current_version);
    request.headers = options.headers;
    request.timeout = options.timeout;
    request.proxy = options.proxy;
    request.accept = "application/json";
    request.max_body = settings_.max_manifest_bytes;
    request.too_large_text = "the update response is larger than " +
                             std::to_string(settings_.max_manifest_bytes) + " bytes";
    auto response = http_get(request, transport_);
    if (!response) {
      log(LogLevel::kError, response.error().message);
      last_error = response.error();
      continue;
    }
    const long status = response->status;
    if (status == 204) return std::optional<Offer>{};
    if (status >= 200 && status < 300) {
      const auto& body = response->body;
      auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
      if (json.is_discarded())
        return make_error(ErrorKind::kRelease,
                          "the update response from " + request.url + " is not valid JSON");
      auto parsed = parse_manifest(json);
      if (parsed) {
        last_error.reset();
        manifest = std::move(*parsed);
        break;
      }
      log(LogLevel::kError, "failed to deserialize update response: " + parsed.error().message);
      last_error = parsed.error();
      continue;
    }
    log(LogLevel::kError, "update endpoint did not respond with a successful status code");
  }

  if (!manifest) {
    if (last_error) return *last_error;
    return make_error(ErrorKind::kRelease, "Could not fetch a valid release JSON from the remote");
  }
  if (!(manifest->version > *current)) return std::optional<Offer>{};
  auto package = pick_package(*manifest, platform_keys(platform_, options.target));
  if (!package) return package.error();
  return std::optional<Offer>(
      Offer{std::move(*manifest), std::move(*package), settings_.current_version});
}

}  // namespace vqr::updater
