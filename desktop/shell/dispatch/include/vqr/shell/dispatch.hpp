#pragma once

// Where one command from the page goes: the host's router for its own
// commands, or a plug-in service for "plugin:<service>|<command>" once the
// capability admits it. Knows nothing of GTK, so the decisions can be tested
// without a window.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vqr/ipc/plugin.hpp"
#include "vqr/ipc/reply.hpp"
#include "vqr/shell/capability.hpp"

namespace vqr::shell {

// The refusal of a command name that holds a NUL byte or is not UTF-8.
inline constexpr const char* kBadCommandNameText =
    "Command name refused: it holds a NUL byte or is not valid UTF-8";

// True when `name` holds no NUL byte and is well-formed UTF-8.
bool is_exact_command_name(std::string_view name);

// The host's router: returns false, leaving the handle untouched, for names
// it does not serve.
using HostRouter = std::function<bool(std::string_view, std::string, ipc::ReplyHandle&)>;

class Dispatcher {
 public:
  Dispatcher(Capability capability, HostRouter router,
             std::vector<std::shared_ptr<ipc::PluginService>> services);

  // Answers every call exactly once: kBadCommandNameText for a name that is
  // not exact text, "Command <name> not allowed by ACL" for
  // a plug-in command outside the capability, "Command <name> not found" for a
  // name nobody serves. Runs on the GTK thread and never blocks.
  void dispatch(const ipc::CallOrigin& origin, std::string_view command, std::string args_json,
                ipc::ReplyHandle reply) const;

 private:
  Capability capability_;
  HostRouter router_;
  std::vector<std::shared_ptr<ipc::PluginService>> services_;
};

// "plugin:resources|close" {rid}: releases a handle the shell gave out.
std::shared_ptr<ipc::PluginService> make_resources_service(
    std::shared_ptr<ipc::ResourceTable> table);

// "plugin:path|resolve_directory" {directory: "appData"}: the per-user
// application-data directory, as an absolute path.
std::shared_ptr<ipc::PluginService> make_path_service(std::string app_data_dir);

// The version of the running application: the first line of the version
// file of the bundle folder `executable` sits in (<bundle>/<executable>,
// <bundle>/version), which an update replaces with the bundle. `built` when the executable is not
// in such a bundle or the file holds no version. Read once at start: the running code does not
// change until the next start, even when an update has swapped the bundle.
std::string running_version(const std::filesystem::path& executable, std::string_view built);

// "plugin:app|version", "|name", "|identifier".
std::shared_ptr<ipc::PluginService> make_app_service(std::string version, std::string name,
                                                     std::string identifier);

}  // namespace vqr::shell
