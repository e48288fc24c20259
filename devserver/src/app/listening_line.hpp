#pragma once

// The server's first line on standard output once it listens, for the
// programs that start it:
//   {"admin":"http://127.0.0.1:40881","api":"http://127.0.0.1:8080","event":"listening","port":8080}
// "admin" is null without --test-admin; "port" is the API port actually bound,
// which differs from the one asked for with --port 0.

#include <optional>
#include <string>

namespace vqr::devserver {

std::string listening_line(int api_port, std::optional<int> admin_port);

}  // namespace vqr::devserver
