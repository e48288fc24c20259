#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "core.hpp"
#include "vqr/ipc/args.hpp"
#include "vqr/ipc/plugin.hpp"

namespace vqr::updater {

// The command layer over UpdaterCore: argument parsing, resource handles,
// events and replies. Each command runs on a detached thread that keeps the
// service alive until it has replied.
class UpdaterService final : public ipc::PluginService,
                             public std::enable_shared_from_this<UpdaterService> {
 public:
  UpdaterService(std::shared_ptr<const UpdaterCore> core,
                 std::shared_ptr<ipc::ResourceTable> resources,
                 std::shared_ptr<ipc::EventSink> events);

  std::string_view name() const override { return "updater"; }
  bool handle(std::string_view command, std::string args_json, const ipc::CallOrigin& origin,
              ipc::ReplyHandle& reply) override;

  // The command's work, on the calling thread (what the worker runs).
  Result<nlohmann::json> run(std::string_view command, const nlohmann::json& args);

 private:
  Result<nlohmann::json> serve(const ipc::ArgReader& args);
  Result<nlohmann::json> check(const ipc::ArgReader& args);
  Result<nlohmann::json> download(const ipc::ArgReader& args, bool then_install);
  Result<nlohmann::json> install(const ipc::ArgReader& args);

  std::shared_ptr<const UpdaterCore> core_;
  std::shared_ptr<ipc::ResourceTable> resources_;
  std::shared_ptr<ipc::EventSink> events_;
};

}  // namespace vqr::updater
