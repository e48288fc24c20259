// libFuzzer target: arbitrary command names and argument text through the
// real router and handlers. The first byte picks a command (or, past the
// table, makes the rest of the line the name); the remaining bytes are the
// argument text. Every accepted call must be answered exactly once with a
// reply the shell can encode, and nothing may crash. The same bytes also go
// through the log's filter, whose output must stay one line.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "logging/safe_text.hpp"
#include "vqr/desktop/router.hpp"
#include "vqr/desktop/sync_state.hpp"
#include "vqr/desktop/task_pool.hpp"
#include "vqr/desktop/user_dirs.hpp"

namespace {

using namespace vqr::desktop;
using vqr::ipc::Reply;
using vqr::ipc::ReplyHandle;

constexpr const char* kNames[] = {"sync_init",       "sync_status",        "sync_conflicts",
                                  "sync_enqueue",    "sync_resolve",       "sync_ack",
                                  "sync_set_config", "sync_get_config",    "sync_set_log_level",
                                  "sync_list",       "sync_mark",          "sync_commit_ack",
                                  "sync_install_id", "sync_log_append",    "sync_log_list",
                                  "mirror_put_rows", "mirror_delete_rows", "mirror_list_rows",
                                  "mirror_put_page", "mirror_get_page",    "sync_commit_ack_send",
                                  "sync_mark_sent"};

struct World {
  std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>(4);
  std::shared_ptr<SyncState> state = std::make_shared<SyncState>();
  std::shared_ptr<CommandRouter> router;
};

Reply call(World& world, std::string_view name, std::string args, bool& routed) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  int replies = 0;
  {
    ReplyHandle handle([&](Reply r) {
      if (++replies == 1) promise.set_value(std::move(r));
    });
    routed = world.router->route(name, std::move(args), handle);
    if (!routed) return Reply::failure("not routed");
  }
  Reply reply = future.get();
  if (replies != 1) std::abort();
  return reply;
}

World& world() {
  static World* w = [] {
    auto* created = new World();
    // One fixed folder under the working directory, emptied at every start:
    // libFuzzer ends without running exit handlers, so nothing could clean up
    // a fresh temporary folder per run.
    const std::filesystem::path root = std::filesystem::current_path() / "fuzz_router.work";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "data");
    created->router = std::make_shared<CommandRouter>(
        created->state, std::make_shared<UserDirs>(root / "data", root / "logs"), created->pool);
    // Open the store first, so that fuzzed "sync_init" calls never create
    // files at paths taken from the input.
    bool routed = false;
    const std::string args =
        "{\"dbPath\":\"" + (root / "data" / "vqr_outbox.sqlite3").string() + "\"}";
    if (!call(*created, "sync_init", args, routed).ok) std::abort();
    return created;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t pick = data[0] % (std::size(kNames) + 2);
  std::string name;
  std::string args = rest;
  if (pick < std::size(kNames)) {
    name = kNames[pick];
  } else {
    const std::size_t cut = rest.find('\n');
    name = rest.substr(0, cut);
    args = cut == std::string::npos ? "{}" : rest.substr(cut + 1);
  }
  // Outside text that reaches the log passes the same filter.
  const std::string shown = logging::safe_log_text(rest);
  if (shown.find_first_of("\r\n") != std::string::npos) std::abort();
  bool routed = false;
  Reply reply = call(w, name, args, routed);
  if (!routed) return 0;
  // The shell writes every reply as JSON text; that must always work.
  (void)reply.value.dump();
  if (!reply.ok && !reply.value.is_string()) std::abort();
  return 0;
}
