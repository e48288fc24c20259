#include "vqr/shell/policy.hpp"

#include <algorithm>

#include "vqr/shell/build_settings.hpp"

namespace vqr::shell {

MakerOrigins build_maker_origins() {
  return {std::string(build::kMakerOriginApi), std::string(build::kMakerOriginServer),
          std::string(build::kMakerOriginServer30333), std::string(build::kMakerOriginUpdate),
          build::kDevOrigins};
}

MakerOrigins with_api_origin(MakerOrigins origins, const std::string& api) {
  origins.api = api;
  origins.server = api;
  origins.server_30333 = api;
  return origins;
}

std::vector<std::string> http_allow_list(const MakerOrigins& origins) {
  std::vector<std::string> list;
  if (origins.dev_server) list = {"http://127.0.0.1:8080", "http://localhost:8080"};
  for (const auto* origin :
       {&origins.api, &origins.server, &origins.server_30333, &origins.update}) {
    if (std::find(list.begin(), list.end(), *origin) == list.end()) list.push_back(*origin);
  }
  return list;
}

// style-src has no 'unsafe-inline': the UI's styles come from its style
// sheet, and React writes style props through the CSSOM, which the policy
// does not govern.
std::string connection_policy(const MakerOrigins& origins) {
  std::string connect = "connect-src 'self'";
  for (const auto& origin : http_allow_list(origins)) connect += " " + origin;
  return "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; " +
         connect + "; object-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace vqr::shell
