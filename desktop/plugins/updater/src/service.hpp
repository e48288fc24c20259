#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "core.hpp"
#include "vqr/ipc/args.hpp"
#include "vqr/ipc/plugin.hpp"
#include "vqr/ipc/plugin_commands.hpp"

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
  std::vector<std::string> commands() const override;
  bool handle(std::string_view command, std::string args_json, const ipc::CallOrigin& origin,
              ipc::ReplyHandle& reply) override;

  // The command's work, on the calling thread (what the worker runs).
  Result<nlohmann::json> run(std::string_view command, const nlohmann::json& args);

 private:
  using Run = Result<nlohmann::json> (*)(UpdaterService&, const ipc::ArgReader&);
  // A table entry for a handler that takes its argument struct.
  template <auto Handler>
  static Result<nlohmann::json> bound(UpdaterService& self, const ipc::ArgReader& args);
  static const std::array<ipc::PluginCommand<Run>, 4> kCommands;

  Result<nlohmann::json> check(const CheckArgs& args);
  Result<nlohmann::json> download(const DownloadArgs& args);
  Result<nlohmann::json> download_and_install(const DownloadArgs& args);
  Result<nlohmann::json> install(const InstallArgs& args);
  Result<nlohmann::json> fetch_package(const DownloadArgs& args, bool then_install);

  std::shared_ptr<const UpdaterCore> core_;
  std::shared_ptr<ipc::ResourceTable> resources_;
  std::shared_ptr<ipc::EventSink> events_;
  std::atomic<bool> downloading_ = false;
};

}  // namespace vqr::updater
