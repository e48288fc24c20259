#pragma once

// Cross-origin access for the UI run in a plain browser (a Vite server or the
// built files served from another loopback port). Only loopback origins are
// admitted: the server holds agents' data and is meant for this machine.

#include <httplib.h>

#include <string_view>

namespace vqr::devserver {

bool is_allowed_origin(std::string_view origin);

// Adds the CORS headers for an admitted Origin; safe to call more than once.
void apply_cors(const httplib::Request& req, httplib::Response& res);

// Answers a preflight request.
void answer_preflight(const httplib::Request& req, httplib::Response& res);

}  // namespace vqr::devserver
