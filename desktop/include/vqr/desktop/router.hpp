#pragma once

// The native end of the UI's command interface.

#include <memory>
#include <string>
#include <string_view>

#include "vqr/desktop/app_context.hpp"
#include "vqr/ipc/reply.hpp"

namespace vqr::desktop {

struct SyncState;
class TaskPool;
class TaskLane;

// Routes the host's commands, the names of the table in
// src/commands/command_table.cpp. Thread-safe.
class CommandRouter {
 public:
  // The pool must stay alive until every accepted call has been answered;
  // destroying it (from a thread that is not one of its workers) waits for them.
  CommandRouter(std::shared_ptr<SyncState> state, std::shared_ptr<const AppContext> context,
                std::shared_ptr<TaskPool> pool);

  // Takes one call: the command's exact name and its argument object as JSON
  // text (parsed later, on the worker). Returns false, leaving the handle
  // untouched, when the name is not one of the host's commands: the caller
  // (shell or harness) then answers "Command <name> not found". Returns true
  // when the call was accepted; the router then owns the handle and a worker
  // replies exactly once, also when the arguments are unreadable or a handler
  // throws. Never blocks.
  bool route(std::string_view name, std::string args_json, ipc::ReplyHandle& reply);

 private:
  std::shared_ptr<SyncState> state_;
  std::shared_ptr<const AppContext> context_;
  std::shared_ptr<TaskPool> pool_;
  std::shared_ptr<TaskLane> store_lane_;
};

}  // namespace vqr::desktop
