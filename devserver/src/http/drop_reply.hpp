#pragma once

// Leaves a request without any reply, as when a connection is lost after the
// server did the work: the client reads the end of the stream where the
// status line should be.

#include <httplib.h>

namespace vqr::devserver {

// Shuts the request's connection down in both directions. The library still
// tries to write its reply afterwards, which then fails quietly (SIGPIPE is
// ignored by the server). false when the connection could not be found.
bool drop_reply(const httplib::Request& req);

}  // namespace vqr::devserver
