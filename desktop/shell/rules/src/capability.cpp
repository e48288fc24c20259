/*
 * Builds the main window's set of granted plug-in commands and checks calls against such a set. A
 * call passes only if the window label, the document's origin and the command all fit.
 */
#include "vqr/shell/capability.hpp"

namespace vqr::shell {

Capability main_window_capability() {
  Capability cap{"main", true, {}};
  for (const char* c :
       {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"})
    cap.commands.insert(std::string("plugin:http|") + c);
  for (const char* c : {"check", "download", "install", "download_and_install"})
    cap.commands.insert(std::string("plugin:updater|") + c);
  cap.commands.insert("plugin:resources|close");
  for (const char* c : {"version", "name", "identifier"})
    cap.commands.insert(std::string("plugin:app|") + c);
  cap.commands.insert("plugin:path|resolve_directory");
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
