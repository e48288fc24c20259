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
};

// The build's own origins.
MakerOrigins build_maker_origins();

// The Content-Security-Policy header value of the document.
std::string connection_policy(const MakerOrigins& origins);

// The HTTP bridge's allow-list: connect-src without 'self', in policy order.
std::vector<std::string> http_allow_list(const MakerOrigins& origins);

}  // namespace vqr::shell
