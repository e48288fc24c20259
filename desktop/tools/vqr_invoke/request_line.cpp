/*
 * Converts between the harness's text lines and its requests and replies. A failed parse still
 * leaves the id in the request if one was read, so the error can be answered under it.
 */
#include "request_line.hpp"

#include "vqr/ipc/json_text.hpp"

namespace vqr::invoke {

bool parse_request(std::string_view line, Request& request, std::string& error) {
  auto parsed = vqr::ipc::parse_bounded(line);
  if (!parsed) {
    error = "request is not JSON, or nests deeper than " + std::to_string(vqr::ipc::kMaxJsonDepth) +
            " levels";
    return false;
  }
  if (!parsed->is_object()) {
    error = "request is not a JSON object";
    return false;
  }
  auto id = parsed->find("id");
  // Stored before cmd is checked, so {"id":7} fails but keeps its 7.
  if (id != parsed->end()) request.id = *id;
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) {
    error = "request has no \"cmd\" string";
    return false;
  }
  request.command = cmd->get<std::string>();
  auto args = parsed->find("args");
  request.args_json = args == parsed->end() ? "{}" : args->dump();
  return true;
}

std::string reply_line(const nlohmann::json& id, const vqr::ipc::Reply& reply) {
  nlohmann::json line{{"id", id}, {reply.ok ? "ok" : "err", reply.value}};
  // Invalid UTF-8 becomes U+FFFD here, where the default handler would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vqr::invoke
