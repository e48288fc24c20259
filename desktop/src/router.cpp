#include "vqr/desktop/router.hpp"

#include <utility>

#include "commands/commands.hpp"
#include "vqr/desktop/sync_state.hpp"
#include "vqr/desktop/task_pool.hpp"

namespace vqr::desktop {

namespace {

// Workers kept free of store commands, so settings commands still run while
// the store is slow.
constexpr std::size_t kWorkersOutsideStoreLane = 2;

}  // namespace

CommandRouter::CommandRouter(std::shared_ptr<SyncState> state,
                             std::shared_ptr<const AppContext> context,
                             std::shared_ptr<TaskPool> pool)
    : state_(std::move(state)), context_(std::move(context)), pool_(std::move(pool)) {
  const std::size_t workers = pool_->size();
  store_lane_ = std::make_shared<TaskLane>(
      *pool_, workers > kWorkersOutsideStoreLane ? workers - kWorkersOutsideStoreLane : 1);
}

bool CommandRouter::route(std::string_view name, std::string args_json, ipc::ReplyHandle& reply) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  auto handle = std::make_shared<ipc::ReplyHandle>(std::move(reply));
  auto task = [command, args = std::move(args_json), handle, state = state_, context = context_] {
    handle->send(run_bound(command->name, command->handler, args, CommandEnv{*state, *context}));
  };
  // A task the pool no longer takes is destroyed with its handle, which then
  // answers with the no-reply failure; the call is still answered once.
  if (command->lane == Lane::Store) {
    store_lane_->post(std::move(task));
  } else {
    pool_->post(std::move(task));
  }
  return true;
}

}  // namespace vqr::desktop
