/*
 * Three small plug-in services answer page commands about resources, the application and its data
 * folder. Each keeps a static command table that serves twice: commands() lists its names, and
 * handle() passes it to the shared router, which leads to a private method that settles the reply.
 * The classes are local to this source, so callers get them through the make_ functions as plain
 * PluginService pointers. running_version stands apart and reads the version text from disk.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <tuple>

#include "vqr/ipc/arg_struct.hpp"
#include "vqr/ipc/plugin_commands.hpp"
#include "vqr/shell/dispatch.hpp"

namespace vqr::shell {

namespace {

// fields() pairs the argument's name in the page's JSON with the member that receives it; the
// router's wrapper fills the struct before the method runs.
struct CloseArgs {
  std::uint32_t rid = 0;
  static constexpr auto fields() { return std::tuple{ipc::arg("rid", &CloseArgs::rid)}; }
};

struct DirectoryArgs {
  std::string directory;
  static constexpr auto fields() {
    // "appData" is the one value listed as acceptable, which is why resolve_directory has no need
    // to look at its argument.
    return std::tuple{ipc::arg("directory", &DirectoryArgs::directory, ipc::OneOf{"appData"})};
  }
};

class ResourcesService final : public ipc::PluginService {
 public:
  explicit ResourcesService(std::shared_ptr<ipc::ResourceTable> table) : table_(std::move(table)) {}
  std::string_view name() const override { return "resources"; }
  std::vector<std::string> commands() const override {
    return ipc::plugin_command_names(kCommands);
  }
  bool handle(std::string_view command, std::string args_json, const ipc::CallOrigin&,
              ipc::ReplyHandle& reply) override {
    return ipc::route_plugin_call(*this, kCommands, command, args_json, reply);
  }

 private:
  // Both outcomes settle the reply, so the page is not left waiting: null on success, or for rid 7
  // a rejection reading "resource id 7 is invalid".
  void close(CloseArgs args, ipc::ReplyHandle& reply) {
    // Closing can stop a transfer; that may take a lock a transfer thread
    // holds briefly, never long enough to stall the window.
    if (table_->close(args.rid)) {
      reply.resolve(nullptr);
    } else {
      reply.reject("resource id " + std::to_string(args.rid) + " is invalid");
    }
  }

  // The count is part of the type, so a new command means raising it here and in the definition
  // below. Too small a count does not compile; too large a one leaves empty entries at the end of
  // the table.
  static const std::array<ipc::ReplyCommand<ResourcesService>, 1> kCommands;
  std::shared_ptr<ipc::ResourceTable> table_;
};

// The initializer of a static member has the class's own access, so it can take the address of the
// private method.
const std::array<ipc::ReplyCommand<ResourcesService>, 1> ResourcesService::kCommands{{
    {"close", &ipc::bound_plugin<&ResourcesService::close>},
}};

class AppService final : public ipc::PluginService {
 public:
  // Three strings in a row: swapping two of them at a call still compiles and gives the page wrong
  // answers.
  AppService(std::string version, std::string name, std::string identifier)
      : version_(std::move(version)), name_(std::move(name)), identifier_(std::move(identifier)) {}
  std::string_view name() const override { return "app"; }
  std::vector<std::string> commands() const override {
    return ipc::plugin_command_names(kCommands);
  }
  bool handle(std::string_view command, std::string args_json, const ipc::CallOrigin&,
              ipc::ReplyHandle& reply) override {
    return ipc::route_plugin_call(*this, kCommands, command, args_json, reply);
  }

 private:
  void version(ipc::NoArgs, ipc::ReplyHandle& reply) { reply.resolve(version_); }
  // Serves the page's "name" command; name() is already taken by the service's own name, "app".
  void product_name(ipc::NoArgs, ipc::ReplyHandle& reply) { reply.resolve(name_); }
  void identifier(ipc::NoArgs, ipc::ReplyHandle& reply) { reply.resolve(identifier_); }

  static const std::array<ipc::ReplyCommand<AppService>, 3> kCommands;
  std::string version_, name_, identifier_;
};

const std::array<ipc::ReplyCommand<AppService>, 3> AppService::kCommands{{
    {"version", &ipc::bound_plugin<&AppService::version>},
    {"name", &ipc::bound_plugin<&AppService::product_name>},
    {"identifier", &ipc::bound_plugin<&AppService::identifier>},
}};

// Only the application-data directory is named: the page needs it for the
// outbox file, and the other directories stay private to the host.
class PathService final : public ipc::PluginService {
 public:
  explicit PathService(std::string app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}
  std::string_view name() const override { return "path"; }
  std::vector<std::string> commands() const override {
    return ipc::plugin_command_names(kCommands);
  }
  bool handle(std::string_view command, std::string args_json, const ipc::CallOrigin&,
              ipc::ReplyHandle& reply) override {
    return ipc::route_plugin_call(*this, kCommands, command, args_json, reply);
  }

 private:
  // Replies with the path given at construction; nothing is looked up or created here.
  void resolve_directory(DirectoryArgs, ipc::ReplyHandle& reply) { reply.resolve(app_data_dir_); }

  static const std::array<ipc::ReplyCommand<PathService>, 1> kCommands;
  std::string app_data_dir_;
};

const std::array<ipc::ReplyCommand<PathService>, 1> PathService::kCommands{{
    {"resolve_directory", &ipc::bound_plugin<&PathService::resolve_directory>},
}};

// A version is short and plain ("0.2.0", "1.0.0-rc.1+build.5"); anything
// else in the file is not shown to the agent.
bool is_version_text(std::string_view text) {
  // Accepts 1 to 64 characters. The explicit ASCII ranges keep the result independent of the
  // locale, and an inner space is enough to refuse the text, as in "0.2.0 beta".
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+';
  });
}

}  // namespace

// Every failure ends in `built`: no path, no readable file, an empty file, a blank first line or
// text that is not a version. A bare file name has an empty parent, so "version" would then be
// sought in the current folder.
std::string running_version(const std::filesystem::path& executable, std::string_view built) {
  if (executable.empty()) return std::string(built);
  const auto file = executable.parent_path() / "version";
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string(built);
  // getline removes only the newline, so a file with Windows line ends leaves a "\r". For "
  // 0.2.0\r" first is 1 and last is 5, and the five characters between them are kept.
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  // On a blank line both positions are npos, and substr would throw; the empty text used instead
  // is turned down by is_version_text.
  const std::string text = first == std::string::npos ? "" : line.substr(first, last - first + 1);
  return is_version_text(text) ? text : std::string(built);
}

std::shared_ptr<ipc::PluginService> make_path_service(std::string app_data_dir) {
  return std::make_shared<PathService>(std::move(app_data_dir));
}

// The service shares ownership of the table, which therefore lives at least as long as the service
// does.
std::shared_ptr<ipc::PluginService> make_resources_service(
    std::shared_ptr<ipc::ResourceTable> table) {
  return std::make_shared<ResourcesService>(std::move(table));
}

std::shared_ptr<ipc::PluginService> make_app_service(std::string version, std::string name,
                                                     std::string identifier) {
  return std::make_shared<AppService>(std::move(version), std::move(name), std::move(identifier));
}

}  // namespace vqr::shell
