/*
 * Implements three small plug-in services, for closing resources, naming the application-data
 * directory and describing the application, plus the lookup of the running version. Each service
 * returns false for a command it does not know, before touching the reply, and true once it has
 * resolved or rejected it. The factories at the end hand the services out through their common
 * base, which keeps the classes private to this code.
 */
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <tuple>

#include "vqr/ipc/arg_struct.hpp"
#include "vqr/shell/dispatch.hpp"

namespace vqr::shell {

namespace {

struct CloseArgs {
  std::uint32_t rid = 0;
  static constexpr auto fields() { return std::tuple{ipc::arg("rid", &CloseArgs::rid)}; }
};

struct DirectoryArgs {
  std::string directory;
  static constexpr auto fields() {
    // A single value is accepted, so once parsing succeeds the handler can answer without looking
    // at the field.
    return std::tuple{ipc::arg("directory", &DirectoryArgs::directory, ipc::OneOf{"appData"})};
  }
};

class ResourcesService final : public ipc::PluginService {
 public:
  explicit ResourcesService(std::shared_ptr<ipc::ResourceTable> table) : table_(std::move(table)) {}
  std::string_view name() const override { return "resources"; }
  bool handle(std::string_view command, std::string args_json, const ipc::CallOrigin&,
              ipc::ReplyHandle& reply) override {
    if (command != "close") return false;
    const auto args = ipc::parse_args<CloseArgs>(command, args_json);
    if (!args) {
      reply.reject(args.error().display());
      // Bad arguments still count as handled. Returning false here would make the dispatcher
      // reject a reply that has already been used.
      return true;
    }
    // Closing can stop a transfer; that may take a lock a transfer thread
    // holds briefly, never long enough to stall the window.
    if (table_->close(args->rid)) {
      reply.resolve(nullptr);
    } else {
      reply.reject("resource id " + std::to_string(args->rid) + " is invalid");
    }
    return true;
  }

 private:
  std::shared_ptr<ipc::ResourceTable> table_;
};

class AppService final : public ipc::PluginService {
 public:
  AppService(std::string version, std::string name, std::string identifier)
      : version_(std::move(version)), name_(std::move(name)), identifier_(std::move(identifier)) {}
  std::string_view name() const override { return "app"; }
  // These commands take no arguments, so whatever the page sends along is ignored rather than
  // parsed.
  bool handle(std::string_view command, std::string, const ipc::CallOrigin&,
              ipc::ReplyHandle& reply) override {
    if (command == "version") {
      reply.resolve(version_);
    } else if (command == "name") {
      reply.resolve(name_);
    } else if (command == "identifier") {
      reply.resolve(identifier_);
    } else {
      return false;
    }
    return true;
  }

 private:
  std::string version_, name_, identifier_;
};

// Only the application-data directory is named: the page needs it for the
// outbox file, and the other directories stay private to the host.
class PathService final : public ipc::PluginService {
 public:
  explicit PathService(std::string app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}
  std::string_view name() const override { return "path"; }
  bool handle(std::string_view command, std::string args_json, const ipc::CallOrigin&,
              ipc::ReplyHandle& reply) override {
    if (command != "resolve_directory") return false;
    const auto args = ipc::parse_args<DirectoryArgs>(command, args_json);
    if (!args) {
      reply.reject(args.error().display());
      return true;
    }
    reply.resolve(app_data_dir_);
    return true;
  }

 private:
  std::string app_data_dir_;
};

// A version is short and plain ("0.2.0", "1.0.0-rc.1+build.5"); anything
// else in the file is not shown to the agent.
bool is_version_text(std::string_view text) {
  // The character ranges are spelled out so the result does not depend on the locale. Inner spaces
  // are refused, as in "0.2.0 beta", and so is anything over 64 bytes.
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+';
  });
}

}  // namespace

std::string running_version(const std::filesystem::path& executable, std::string_view built) {
  // An empty path has an empty parent, so the lookup would otherwise read a file called "version"
  // from the current working directory.
  if (executable.empty()) return std::string(built);
  const auto file = executable.parent_path() / "version";
  std::ifstream in(file);
  std::string line;
  // Covers a missing or unreadable file and an empty one, where there is no first line to read.
  if (!in || !std::getline(in, line)) return std::string(built);
  // Trims blanks and the carriage return of a CRLF file: "0.2.0\r" gives first 0 and last 4, so
  // five characters are kept. A blank line becomes empty text, which the check below turns into
  // the built-in version.
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  const std::string text = first == std::string::npos ? "" : line.substr(first, last - first + 1);
  return is_version_text(text) ? text : std::string(built);
}

std::shared_ptr<ipc::PluginService> make_path_service(std::string app_data_dir) {
  return std::make_shared<PathService>(std::move(app_data_dir));
}

std::shared_ptr<ipc::PluginService> make_resources_service(
    std::shared_ptr<ipc::ResourceTable> table) {
  return std::make_shared<ResourcesService>(std::move(table));
}

std::shared_ptr<ipc::PluginService> make_app_service(std::string version, std::string name,
                                                     std::string identifier) {
  return std::make_shared<AppService>(std::move(version), std::move(name), std::move(identifier));
}

}  // namespace vqr::shell
