#include "vqr/desktop/router.hpp"

#include <exception>
#include <utility>

#include "commands/commands.hpp"
#include "json_text.hpp"
#include "vqr/desktop/sync_state.hpp"
#include "vqr/desktop/task_pool.hpp"

namespace vqr::desktop {

namespace {

// Workers kept free of store commands, so settings commands still run while
// the store is slow.
constexpr std::size_t kWorkersOutsideStoreLane = 2;

// Failure texts may quote outside bytes (a parser's "last read" excerpt can
// end inside a character); the page must still receive valid text.
std::string as_text(std::string text) {
  if (is_utf8(text)) return text;
  const std::string quoted = nlohmann::json(std::move(text))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

Reply checked(Reply reply) {
  if (!reply.ok) {
    if (reply.value.is_string()) return Reply::failure(as_text(reply.value.get<std::string>()));
    return Reply::failure(
        as_text(reply.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  std::string error;
  if (!encode(reply.value, error)) return Reply::failure(as_text(std::move(error)));
  return reply;
}

Reply run(const Command& command, const std::string& args_json, CommandEnv env) {
  try {
    auto args = ArgReader::parse(command.name, args_json);
    if (!args) return checked(Reply::failure(args.error().display()));
    return checked(command.handler(*args, env));
  } catch (const std::exception& e) {
    return Reply::failure(as_text(std::string("内部错误：") + e.what()));
  } catch (...) {
    return Reply::failure("内部错误");
  }
}

}  // namespace

CommandRouter::CommandRouter(std::shared_ptr<SyncState> state,
                             std::shared_ptr<const AppContext> context,
                             std::shared_ptr<TaskPool> pool)
    : state_(std::move(state)), context_(std::move(context)), pool_(std::move(pool)) {
  const std::size_t workers = pool_->size();
  store_lane_ = std::make_shared<TaskLane>(
      *pool_, workers > kWorkersOutsideStoreLane ? workers - kWorkersOutsideStoreLane : 1);
}

bool CommandRouter::route(std::string_view name, std::string args_json, ReplyHandle& reply) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  auto handle = std::make_shared<ReplyHandle>(std::move(reply));
  auto task = [command, args = std::move(args_json), handle, state = state_, context = context_] {
    handle->send(run(*command, args, CommandEnv{*state, *context}));
  };
  // A task the pool no longer takes is destroyed with its handle, which then
  // answers with the no-reply failure; the call is still answered once.
  if (command->uses_store) {
    store_lane_->post(std::move(task));
  } else {
    pool_->post(std::move(task));
  }
  return true;
}

}  // namespace vqr::desktop
