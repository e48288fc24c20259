#pragma once

// The connection policy of the UI document and the origins the HTTP bridge
// may reach. Both come from the same build-time origins.

#include <string>
#include <vector>

namespace vqr::shell {

struct MakerOrigins {
  std::string api;
  std::string server;
  std::string server_30333;
  std::string update;
  // Admit the local development server (http://127.0.0.1:8080 and
  // http://localhost:8080). Development builds only: a release build reaches
  // nothing over plain HTTP.
  bool dev_server = false;
};

// The build's own origins; dev_server follows the VQR_DEV_ORIGINS option.
MakerOrigins build_maker_origins();

// The origins of an installation whose administrator named its own server
// (the machine's configuration file): that server takes the place of the
// maker's API and application servers; the update host stays.
MakerOrigins with_api_origin(MakerOrigins origins, const std::string& api);

// The Content-Security-Policy header value of the document. Besides the
// sources the UI loads, it shuts what the UI never uses: plug-in objects, a
// <base> that would re-root relative URLs, and form submissions.
std::string connection_policy(const MakerOrigins& origins);

// The HTTP bridge's allow-list: connect-src without 'self', in policy order,
// each origin once.
std::vector<std::string> http_allow_list(const MakerOrigins& origins);

}  // namespace vqr::shell
