#pragma once

// One request line of the harness and the reply line that answers it.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vqr/ipc/reply.hpp"

namespace vqr::invoke {

struct Request {
  nlohmann::json id;  // echoed in the reply; null when the line has none
  std::string command;
  std::string args_json;  // "{}" when the line has no "args"
};

// Reads {"id": any, "cmd": "...", "args": {...}}. On failure returns false and
// sets `error`; `request.id` then holds the line's id when it could be read.
bool parse_request(std::string_view line, Request& request, std::string& error);

// {"id": ..., "ok": value} or {"err": "text", "id": ...}, compact, no newline.
std::string reply_line(const nlohmann::json& id, const vqr::ipc::Reply& reply);

}  // namespace vqr::invoke
