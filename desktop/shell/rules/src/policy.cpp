#include "vqr/shell/policy.hpp"

#include "vqr/shell/build_settings.hpp"

namespace vqr::shell {

MakerOrigins build_maker_origins() {
  return {std::string(build::kMakerOriginApi), std::string(build::kMakerOriginServer),
          std::string(build::kMakerOriginServer30333), std::string(build::kMakerOriginUpdate)};
}

std::vector<std::string> http_allow_list(const MakerOrigins& origins) {
  return {"http://127.0.0.1:8080", "http://localhost:8080", origins.api,
          origins.server,          origins.server_30333,    origins.update};
}

std::string connection_policy(const MakerOrigins& origins) {
  std::string connect = "connect-src 'self'";
  for (const auto& origin : http_allow_list(origins)) connect += " " + origin;
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
         "script-src 'self'; " +
         connect;
}

}  // namespace vqr::shell
