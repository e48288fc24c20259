/*
 * Maps each command name the page can send to the function that runs it and the lane it runs in.
 * The entries are built at compile time from typed handlers, and a lookup hands out a pointer into
 * that constant table.
 */
#include <array>

#include "commands/commands.hpp"
#include "commands/journal_commands.hpp"
#include "commands/mirror_commands.hpp"
#include "commands/outbox_commands.hpp"
#include "commands/settings_commands.hpp"

namespace vqr::desktop {

namespace {

// Whether a command needs an open store follows from its handler's parameter type, inside bound;
// the lane is chosen here by hand, so a new entry must set it to match. The three settings
// commands use Lane::Any, the rest Lane::Store.
constexpr std::array kCommands{
    Command{"sync_init", &bound<&sync_init>, Lane::Store},
    Command{"sync_status", &bound<&sync_status>, Lane::Store},
    Command{"sync_conflicts", &bound<&sync_conflicts>, Lane::Store},
    Command{"sync_enqueue", &bound<&sync_enqueue>, Lane::Store},
    Command{"sync_resolve", &bound<&sync_resolve>, Lane::Store},
    Command{"sync_ack", &bound<&sync_ack>, Lane::Store},
    Command{"sync_set_config", &bound<&sync_set_config>, Lane::Any},
    Command{"sync_get_config", &bound<&sync_get_config>, Lane::Any},
    Command{"sync_set_log_level", &bound<&sync_set_log_level>, Lane::Any},
    Command{"sync_list", &bound<&sync_list>, Lane::Store},
    Command{"sync_mark", &bound<&sync_mark>, Lane::Store},
    Command{"sync_commit_ack", &bound<&sync_commit_ack>, Lane::Store},
    Command{"sync_mark_sent", &bound<&sync_mark_sent>, Lane::Store},
    Command{"sync_commit_ack_send", &bound<&sync_commit_ack_send>, Lane::Store},
    Command{"sync_install_id", &bound<&sync_install_id>, Lane::Store},
    Command{"sync_log_append", &bound<&sync_log_append>, Lane::Store},
    Command{"sync_log_list", &bound<&sync_log_list>, Lane::Store},
    Command{"mirror_put_rows", &bound<&mirror_put_rows>, Lane::Store},
    Command{"mirror_delete_rows", &bound<&mirror_delete_rows>, Lane::Store},
    Command{"mirror_list_rows", &bound<&mirror_list_rows>, Lane::Store},
    Command{"mirror_put_page", &bound<&mirror_put_page>, Lane::Store},
    Command{"mirror_get_page", &bound<&mirror_get_page>, Lane::Store},
};

}  // namespace

// An unknown name gives null, which the caller must test. A found entry stays valid for the whole
// run, and of two equal names the first would win.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace vqr::desktop
