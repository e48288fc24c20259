/*
 * Builds the start-up announcement as compact JSON, so it stays on a single line without a
 * trailing line feed.
 */
#include "app/listening_line.hpp"

#include <nlohmann/json.hpp>

namespace vqr::devserver {

namespace {
std::string loopback_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }
}  // namespace

std::string listening_line(int api_port, std::optional<int> admin_port) {
  nlohmann::json line = {{"event", "listening"},
                         {"api", loopback_url(api_port)},
                         {"port", api_port},
                         {"admin", nullptr}};
  // Without an admin port the key stays present as null.
  if (admin_port) line["admin"] = loopback_url(*admin_port);
  return line.dump();
}

}  // namespace vqr::devserver
