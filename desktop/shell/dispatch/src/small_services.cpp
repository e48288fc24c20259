#include <nlohmann/json.hpp>

#include "vqr/shell/dispatch.hpp"

namespace vqr::shell {

namespace {

class ResourcesService final : public desktop::PluginService {
 public:
  explicit ResourcesService(std::shared_ptr<desktop::ResourceTable> table)
      : table_(std::move(table)) {}
  std::string_view name() const override { return "resources"; }
  bool handle(std::string_view command, std::string args_json, const desktop::CallOrigin&,
              desktop::ReplyHandle& reply) override {
    if (command != "close") return false;
    const auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned() ||
        args["rid"].get<std::uint64_t>() > UINT32_MAX) {
      reply.reject("invalid args `rid` for command close");
      return true;
    }
    const auto rid = args["rid"].get<std::uint32_t>();
    // Closing can stop a transfer; that may take a lock a transfer thread
    // holds briefly, never long enough to stall the window.
    if (table_->close(rid)) {
      reply.resolve(nullptr);
    } else {
      reply.reject("resource id " + std::to_string(rid) + " is invalid");
    }
    return true;
  }

 private:
  std::shared_ptr<desktop::ResourceTable> table_;
};

class AppService final : public desktop::PluginService {
 public:
  AppService(std::string version, std::string name, std::string identifier)
      : version_(std::move(version)), name_(std::move(name)), identifier_(std::move(identifier)) {}
  std::string_view name() const override { return "app"; }
  bool handle(std::string_view command, std::string, const desktop::CallOrigin&,
              desktop::ReplyHandle& reply) override {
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

}  // namespace

std::shared_ptr<desktop::PluginService> make_resources_service(
    std::shared_ptr<desktop::ResourceTable> table) {
  return std::make_shared<ResourcesService>(std::move(table));
}

std::shared_ptr<desktop::PluginService> make_app_service(std::string version, std::string name,
                                                         std::string identifier) {
  return std::make_shared<AppService>(std::move(version), std::move(name), std::move(identifier));
}

}  // namespace vqr::shell
