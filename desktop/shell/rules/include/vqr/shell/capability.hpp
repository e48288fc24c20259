#pragma once

// Which "plugin:…" commands a window may call. The host's own commands are
// outside the capability and open to every window.

#include <set>
#include <string>
#include <string_view>

namespace vqr::shell {

struct Capability {
  std::string window_label;
  bool local_only = true;  // granted only to documents of the private scheme
  std::set<std::string, std::less<>> commands;
};

// What the main window may call: the http, updater, resources close and the
// app queries the shell offers.
Capability main_window_capability();

// True when `command` ("plugin:<group>|<name>") is granted to a call from the
// window `label` whose document is (or is not) local content.
bool capability_allows(const Capability& cap, std::string_view label, bool local_content,
                       std::string_view command);

}  // namespace vqr::shell
