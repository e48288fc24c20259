#pragma once

// The host's command table: every command's name, its bound handler and the
// lane it runs in. The handlers live by group in outbox_commands.cpp and
// settings_commands.cpp; the names are listed in command_table.cpp.

#include <string_view>

#include "commands/binder.hpp"

namespace vqr::desktop {

enum class Lane {
  // Outbox commands may wait long on the store; they run in their own lane so
  // they never hold every worker.
  Store,
  Any,
};

struct Command {
  std::string_view name;
  BoundHandler handler;
  Lane lane;
};

// The command table in registration order; lookups compare all bytes exactly.
const Command* find_command(std::string_view name);

}  // namespace vqr::desktop
