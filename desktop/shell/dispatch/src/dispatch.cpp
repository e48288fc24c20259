#include "vqr/shell/dispatch.hpp"

namespace vqr::shell {

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
}

Dispatcher::Dispatcher(Capability capability, HostRouter router,
                       std::vector<std::shared_ptr<desktop::PluginService>> services)
    : capability_(std::move(capability)),
      router_(std::move(router)),
      services_(std::move(services)) {}

void Dispatcher::dispatch(const desktop::CallOrigin& origin, std::string_view command,
                          std::string args_json, desktop::ReplyHandle reply) const {
  const std::string name(command);
  if (!command.starts_with(kPluginPrefix)) {
    if (router_ && router_(command, std::move(args_json), reply)) return;
    reply.reject("Command " + name + " not found");
    return;
  }
  if (!capability_allows(capability_, origin.window_label, origin.local_content, command)) {
    reply.reject("Command " + name + " not allowed by ACL");
    return;
  }
  const std::string_view rest = command.substr(kPluginPrefix.size());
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
