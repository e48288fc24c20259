/*
 * Asks the configured endpoints for a release and turns the first manifest that parses into an
 * offer. check() first settles what needs no request: the key, the package manager's claim, the
 * version floor and the target. It then tries the endpoints in order, compares the manifest's
 * version with the floor, picks this machine's package and vets its URL. An empty optional means
 * there is no update, which is kept apart from an error.
 */
#include "core.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "bundle_folder.hpp"

namespace vqr::updater {

// key_ is decoded from the member settings_, not from the parameter already moved from; this
// relies on settings_ being declared before key_. A key that does not decode is stored as an
// error, and check() and download() return it.
UpdaterCore::UpdaterCore(UpdaterSettings settings, Transport transport, PlatformNames platform)
    : settings_(std::move(settings)),
      key_(decode_public_key(settings_.pubkey)),
      transport_(std::move(transport)),
      platform_(std::move(platform)) {
  if (transport_.user_agent.empty())
    transport_.user_agent = "vqr-updater/" + settings_.current_version;
  transport_.allow_local_addresses = settings_.allow_local_addresses;
  transport_.proxy = settings_.proxy;
}

void UpdaterCore::log(LogLevel level, const std::string& text) const {
  if (settings_.log) settings_.log(level, text);
}

Result<std::optional<Offer>> UpdaterCore::check(const CheckOptions& options) const {
  if (!key_) return key_.error();
  // Files the package manager owns are its to replace; nothing is fetched.
  if (updated_by_package_manager(install_dir(), settings_.bundle_id))
    return package_manager_error();
  auto floor = version_floor();
  if (!floor) return floor.error();
  // Works on a copy, so a target chosen for one check does not carry over into platform_ and later
  // checks.
  PlatformNames names = platform_;
  std::string target;
  if (!options.target.empty()) {
    // Only a name of this machine's own: a package for another platform
    // would never pass the signed platform check, and the page's text is
    // never put into an endpoint URL.
    const auto known = known_targets(platform_);
    const auto it = std::find(known.begin(), known.end(), options.target);
    if (it == known.end()) {
      std::string list;
      for (const auto& name : known) list += (list.empty() ? "`" : ", `") + name + "`";
      return make_error(ErrorKind::kArgument,
                        "the update target is not one of this machine's: " + list);
    }
    target = *it;
    names.target = target;
  }

  // Holds the latest failure while further endpoints are tried. An unsuccessful status is logged
  // but not stored: if the first endpoint times out and the second answers 404, the timeout is
  // what the caller gets.
  std::optional<Error> last_error;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : settings_.endpoints) {
    HttpRequest request;
    request.url = fill_endpoint(endpoint, names, settings_.current_version);
    request.headers = options.headers;
    request.timeout = options.timeout;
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
    // 204 is the server's word that there is no update, so the remaining endpoints are not asked.
    if (status == 204) return std::optional<Offer>{};
    if (status >= 200 && status < 300) {
      const auto& body = response->body;
      auto json = parse_feed_json(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      if (auto* problem = std::get_if<JsonProblem>(&json)) {
        // Text that is not JSON ends the whole check, whereas a problem of another kind only moves
        // on to the next endpoint.
        if (problem->syntax)
          return make_error(ErrorKind::kRelease,
                            "the update response from " + request.url + " is not valid JSON");
        log(LogLevel::kError, "failed to deserialize update response: " + problem->reason);
        last_error = make_error(ErrorKind::kRelease, problem->reason);
        continue;
      }
      auto parsed = parse_manifest(std::get<nlohmann::json>(json));
      if (parsed) {
        // A good manifest makes the failures of earlier endpoints irrelevant.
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
  // The version must be strictly higher: with a floor of 1.2.0, a feed offering 1.2.0 or 1.1.9
  // yields no update.
  if (!(manifest->version > *floor)) return std::optional<Offer>{};
  auto package = pick_package(*manifest, platform_keys(platform_, target));
  if (!package) return package.error();
  // The feed is not signed: where the package comes from is held to the
  // rules of the feed's own origin.
  if (auto problem = package_url_problem(package->url, settings_.allow_local_addresses)) {
    log(LogLevel::kError,
        "the update package URL " + loggable_url(package->url) + " is refused: " + *problem);
    return make_error(ErrorKind::kRelease, "the update's package URL cannot be used: " + *problem);
  }
  return std::optional<Offer>(
      Offer{std::move(*manifest), std::move(*package), settings_.current_version});
}

}  // namespace vqr::updater
