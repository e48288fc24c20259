#include "vqr/shell/capability.hpp"

namespace vqr::shell {

Capability main_window_capability(std::span<const std::shared_ptr<ipc::PluginService>> services) {
  Capability cap{"main", true, {}};
  for (const auto& service : services) {
    for (const auto& command : service->commands())
      cap.commands.insert("plugin:" + std::string(service->name()) + "|" + command);
  }
  return cap;
}

bool capability_allows(const Capability& cap, std::string_view label, bool local_content,
                       std::string_view command) {
  if (label != cap.window_label) return false;
  if (cap.local_only && !local_content) return false;
  // The whole name must match, so a command added to a plug-in stays refused until it is listed
  // above.
  return cap.commands.find(command) != cap.commands.end();
}

}  // namespace vqr::shell
