#pragma once

// Which "plugin:…" commands a window may call. The host's own commands are
// outside the capability and open to every window.

#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "vqr/ipc/plugin.hpp"

namespace vqr::shell {

struct Capability {
  std::string window_label;
  bool local_only = true;  // granted only to documents of the private scheme
  std::set<std::string, std::less<>> commands;
};

// What the main window may call: every command of the plug-in services'
// tables (the http bridge, the updater, resources close, the app and path
// queries), and nothing that no service offers.
Capability main_window_capability(std::span<const std::shared_ptr<ipc::PluginService>> services);

// True when `command` ("plugin:<group>|<name>") is granted to a call from the
// window `label` whose document is (or is not) local content.
bool capability_allows(const Capability& cap, std::string_view label, bool local_content,
                       std::string_view command);

}  // namespace vqr::shell
