/*
 * Decides from the Origin header whether a browser page may read a reply, and echoes an admitted
 * origin back. A preflight from another origin still gets 204, but without the allowing headers,
 * so the browser blocks the call.
 */
#include "http/cors.hpp"

#include <string>

namespace vqr::devserver {

bool is_allowed_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = origin.substr(scheme.size());
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
      if (rest.substr(0, host.size()) != host) continue;
      std::string_view port = rest.substr(host.size());
      if (port.empty()) return true;
      // Only a port may follow the host, which keeps out names that merely begin with "localhost".
      // Six characters are the colon and five digits, as in ":65535".
      if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
      for (char c : port.substr(1)) {
        if (c < '0' || c > '9') return false;
      }
      return true;
    }
  }
  return false;
}

void apply_cors(const httplib::Request& req, httplib::Response& res) {
  if (res.has_header("Access-Control-Allow-Origin")) return;
  // Set for refused origins too, since a cache must not reuse their reply for an admitted one.
  if (!res.has_header("Vary")) res.set_header("Vary", "Origin");
  std::string origin = req.get_header_value("Origin");
  if (!is_allowed_origin(origin)) return;
  res.set_header("Access-Control-Allow-Origin", origin);
}

void answer_preflight(const httplib::Request& req, httplib::Response& res) {
  res.status = 204;
  apply_cors(req, res);
  if (!res.has_header("Access-Control-Allow-Origin")) return;
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Idempotency-Key");
  res.set_header("Access-Control-Max-Age", "600");
}

}  // namespace vqr::devserver
