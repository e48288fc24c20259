/*
 * Routes one page command to whoever serves it and makes sure it gets an answer. Names are checked
 * as text first, then split by prefix: plain names go to the host router, plug-in names pass the
 * capability before a service is looked up. A router or service that returns false has left the
 * reply unused, so the refusal at the end of each path can still use it.
 */
#include "vqr/shell/dispatch.hpp"

#include "vqr/ipc/json_text.hpp"

namespace vqr::shell {

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
}

bool is_exact_command_name(std::string_view name) {
  return name.find('\0') == std::string_view::npos && ipc::is_utf8(name);
}

Dispatcher::Dispatcher(Capability capability, HostRouter router,
                       std::vector<std::shared_ptr<ipc::PluginService>> services)
    : capability_(std::move(capability)),
      router_(std::move(router)),
      services_(std::move(services)) {}

void Dispatcher::dispatch(const ipc::CallOrigin& origin, std::string_view command,
                          std::string args_json, ipc::ReplyHandle reply) const {
  // A name that cannot be compared as the page wrote it is never routed:
  // with a NUL, C string handling further on would read only its head.
  if (!is_exact_command_name(command)) {
    reply.reject(kBadCommandNameText);
    return;
  }
  const std::string name(command);
  if (!command.starts_with(kPluginPrefix)) {
    if (router_ && router_(command, std::move(args_json), reply)) return;
    reply.reject("Command " + name + " not found");
    return;
  }
  // The whole name, prefix included, is checked before any lookup, so a command outside the
  // capability gets the same refusal whether or not a service exists for it.
  if (!capability_allows(capability_, origin.window_label, origin.local_content, command)) {
    reply.reject("Command " + name + " not allowed by ACL");
    return;
  }
  const std::string_view rest = command.substr(kPluginPrefix.size());
  // For "plugin:path|resolve_directory" the bar is at index 4 of the rest, giving service "path"
  // and command "resolve_directory". Without a bar no service is asked.
  const auto bar = rest.find('|');
  if (bar != std::string_view::npos) {
    const std::string_view service = rest.substr(0, bar);
    for (const auto& s : services_) {
      if (s->name() == service &&
          s->handle(rest.substr(bar + 1), std::move(args_json), origin, reply))
        return;
    }
  }
  reply.reject("Command " + name + " not found");
}

}  // namespace vqr::shell
