#include <array>

#include "commands/commands.hpp"

namespace vqr::desktop {

namespace {

constexpr std::array<Command, 12> kCommands{{
    {"sync_init", &sync_init, true},
    {"sync_status", &sync_status, true},
    {"sync_conflicts", &sync_conflicts, true},
    {"sync_enqueue", &sync_enqueue, true},
    {"sync_resolve", &sync_resolve, true},
    {"sync_ack", &sync_ack, true},
    {"sync_set_config", &sync_set_config, false},
    {"sync_get_config", &sync_get_config, false},
    {"sync_set_log_level", &sync_set_log_level, false},
    {"sync_list", &sync_list, true},
    {"sync_mark", &sync_mark, true},
    {"sync_commit_ack", &sync_commit_ack, true},
}};

}  // namespace

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace vqr::desktop
