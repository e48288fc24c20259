#pragma once

// The host's command handlers. Each reads its arguments, does its work and
// shapes the reply; typed errors become their display text here and nowhere
// earlier.

#include <string_view>

#include "commands/args.hpp"
#include "vqr/desktop/app_context.hpp"
#include "vqr/desktop/reply.hpp"
#include "vqr/desktop/sync_state.hpp"

namespace vqr::desktop {

struct CommandEnv {
  SyncState& state;
  const AppContext& app;
};

using CommandHandler = Reply (*)(const ArgReader& args, CommandEnv& env);

struct Command {
  std::string_view name;
  CommandHandler handler;
  // Outbox commands may wait long on the store; they run in their own lane so
  // they never hold every worker.
  bool uses_store;
};

// The command table in registration order; lookups compare all bytes exactly.
const Command* find_command(std::string_view name);

// The failure of every outbox command but "sync_init" while no store is open.
inline constexpr const char* kNotInitialised = "sync 未初始化：先调 sync_init";

Reply sync_init(const ArgReader& args, CommandEnv& env);
Reply sync_status(const ArgReader& args, CommandEnv& env);
Reply sync_conflicts(const ArgReader& args, CommandEnv& env);
Reply sync_list(const ArgReader& args, CommandEnv& env);
Reply sync_enqueue(const ArgReader& args, CommandEnv& env);
Reply sync_resolve(const ArgReader& args, CommandEnv& env);
Reply sync_ack(const ArgReader& args, CommandEnv& env);
Reply sync_mark(const ArgReader& args, CommandEnv& env);
Reply sync_commit_ack(const ArgReader& args, CommandEnv& env);
Reply sync_set_config(const ArgReader& args, CommandEnv& env);
Reply sync_get_config(const ArgReader& args, CommandEnv& env);
Reply sync_set_log_level(const ArgReader& args, CommandEnv& env);

}  // namespace vqr::desktop
