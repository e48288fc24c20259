#include <spdlog/logger.h>

#include <memory>
#include <optional>

#include "commands/commands.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/sync/engine.hpp"

namespace vqr::desktop {

namespace {

using vqr::sync::CommitOutcome;
using vqr::sync::OpKind;
using vqr::sync::OpListing;
using vqr::sync::OpStatus;
using vqr::sync::PendingOp;
using vqr::sync::SyncEngine;

// Copies the engine handle under the lock and releases it at once, so the
// database work that follows never holds up other commands.
std::shared_ptr<SyncEngine> take_engine(SyncState& state) {
  auto engine = state.engine.lock();
  return engine->has_value() ? **engine : nullptr;
}

nlohmann::json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json or_null(const std::optional<nlohmann::json>& value) {
  return value ? *value : nlohmann::json(nullptr);
}

Reply failed(const vqr::sync::SyncError& error) { return Reply::failure(error.display()); }

struct QueuedChange {
  OpKind kind = OpKind::Upsert;
  std::string id;
  std::optional<nlohmann::json> payload;
  std::optional<std::string> base_v;
};

// Lenient on purpose: the page's queue entries vary, and whatever cannot be
// read as the expected type falls back rather than failing the enqueue.
QueuedChange read_change(const nlohmann::json& op) {
  QueuedChange change;
  if (!op.is_object()) return change;
  auto kind = op.find("op");
  if (kind != op.end() && kind->is_string() && kind->get_ref<const std::string&>() == "delete") {
    change.kind = OpKind::Delete;
  }
  auto id = op.find("id");
  if (id != op.end() && id->is_string()) change.id = id->get<std::string>();
  auto payload = op.find("payload");
  if (payload != op.end()) change.payload = *payload;
  auto base_v = op.find("baseV");
  if (base_v != op.end() && base_v->is_string()) change.base_v = base_v->get<std::string>();
  return change;
}

// Reads the user's entries; each one that cannot be read is logged and left
// out, so that it never hides the others.
vqr::sync::Result<OpListing> list_for(SyncEngine& engine, const std::string& user_id) {
  auto listing = engine.list_ops(user_id);
  if (listing && !listing->unreadable.empty()) {
    auto log = logger_for("vqr_desktop_lib::outbox");
    // The user id is page input; quoted, it cannot start a line of its own.
    const std::string user =
        nlohmann::json(user_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (const auto& entry : listing->unreadable) {
      log->warn("outbox entry {} of user {} cannot be read and is left out: {}", entry.seq, user,
                entry.reason);
    }
  }
  return listing;
}

}  // namespace

Reply sync_init(const ArgReader& args, CommandEnv& env) {
  auto db_path = args.string("dbPath");
  if (!db_path) return Reply::failure(db_path.error().display());
  // Held until the engine is in place, so commands that arrive meanwhile
  // wait and then find it.
  auto engine = env.state.engine.lock();
  if (engine->has_value()) return Reply::success(nullptr);
  auto opened = SyncEngine::connect_file(*db_path);
  if (!opened) return failed(opened.error());
  *engine = std::move(opened).value();
  return Reply::success(nullptr);
}

Reply sync_enqueue(const ArgReader& args, CommandEnv& env) {
  auto user_id = args.string("userId");
  if (!user_id) return Reply::failure(user_id.error().display());
  auto op = args.value("op");
  if (!op) return Reply::failure(op.error().display());
  auto engine = take_engine(env.state);
  if (!engine) return Reply::failure(kNotInitialised);
  QueuedChange change = read_change(*op);
  auto seq = engine->enqueue_op(*user_id, change.kind, change.id, change.payload, change.base_v);
  if (!seq) return failed(seq.error());
  return Reply::success(*seq);
}

Reply sync_ack(const ArgReader& args, CommandEnv& env) {
  auto seqs = args.i64_list("seqs");
  if (!seqs) return Reply::failure(seqs.error().display());
  auto engine = take_engine(env.state);
  if (!engine) return Reply::failure(kNotInitialised);
  auto removed = engine->remove_ops(*seqs);
  if (!removed) return failed(removed.error());
  return Reply::success(nullptr);
}

Reply sync_status(const ArgReader& args, CommandEnv& env) {
  auto user_id = args.string("userId");
  if (!user_id) return Reply::failure(user_id.error().display());
  auto engine = take_engine(env.state);
  if (!engine) return Reply::failure(kNotInitialised);
  auto listing = list_for(*engine, *user_id);
  if (!listing) return failed(listing.error());
  std::int64_t pending = 0, conflict = 0, stuck = 0;
  for (const PendingOp& op : listing->entries) {
    switch (op.status) {
      case OpStatus::Pending:
        ++pending;
        break;
      case OpStatus::Conflict:
        ++conflict;
        break;
      case OpStatus::Stuck:
        ++stuck;
        break;
    }
  }
  return Reply::success({{"conflict", conflict}, {"pending", pending}, {"stuck", stuck}});
}

Reply sync_resolve(const ArgReader& args, CommandEnv& env) {
  auto seq = args.i64("seq");
  if (!seq) return Reply::failure(seq.error().display());
  auto local = args.boolean("local");
  if (!local) return Reply::failure(local.error().display());
  auto engine = take_engine(env.state);
  if (!engine) return Reply::failure(kNotInitialised);
  // The local copy winning sends the entry again as it is; the server's
  // winning drops the local change.
  auto done = *local ? engine->mark_status({*seq}, OpStatus::Pending) : engine->remove_ops({*seq});
  if (!done) return failed(done.error());
  return Reply::success(nullptr);
}

Reply sync_conflicts(const ArgReader& args, CommandEnv& env) {
  auto user_id = args.string("userId");
  if (!user_id) return Reply::failure(user_id.error().display());
  auto engine = take_engine(env.state);
  if (!engine) return Reply::failure(kNotInitialised);
  auto listing = list_for(*engine, *user_id);
  if (!listing) return failed(listing.error());
  nlohmann::json items = nlohmann::json::array();
  for (const PendingOp& op : listing->entries) {
    if (op.status != OpStatus::Conflict) continue;
    items.push_back({{"baseV", or_null(op.base_v)},
                     {"id", op.id},
                     {"op", vqr::sync::display_name(op.op)},
                     {"payload", or_null(op.payload)},
                     {"retry", op.retry},
                     {"seq", op.seq}});
  }
  return Reply::success(std::move(items));
}

Reply sync_list(const ArgReader& args, CommandEnv& env) {
  auto user_id = args.string("userId");
  if (!user_id) return Reply::failure(user_id.error().display());
  auto engine = take_engine(env.state);
  if (!engine) return Reply::failure(kNotInitialised);
  auto listing = list_for(*engine, *user_id);
  if (!listing) return failed(listing.error());
  nlohmann::json items = nlohmann::json::array();
  for (const PendingOp& op : listing->entries) {
    items.push_back({{"baseV", or_null(op.base_v)},
                     {"id", op.id},
                     {"localTs", op.local_ts},
                     {"op", vqr::sync::to_stored(op.op)},
                     {"payload", or_null(op.payload)},
                     {"retry", op.retry},
                     {"seq", op.seq},
                     {"status", vqr::sync::to_stored(op.status)}});
  }
  return Reply::success({{"entries", std::move(items)},
                         {"unreadable", static_cast<std::int64_t>(listing->unreadable.size())}});
}

Reply sync_mark(const ArgReader& args, CommandEnv& env) {
  auto seq = args.i64("seq");
  if (!seq) return Reply::failure(seq.error().display());
  auto status = args.one_of("status", {"pending", "conflict", "stuck"});
  if (!status) return Reply::failure(status.error().display());
  auto retry = args.count("retry");
  if (!retry) return Reply::failure(retry.error().display());
  auto engine = take_engine(env.state);
  if (!engine) return Reply::failure(kNotInitialised);
  auto written = engine->mark_op(*seq, vqr::sync::op_status_from_stored(*status), *retry);
  if (!written) return failed(written.error());
  return Reply::success(*written);
}

Reply sync_commit_ack(const ArgReader& args, CommandEnv& env) {
  auto seq = args.i64("seq");
  if (!seq) return Reply::failure(seq.error().display());
  auto version = args.optional_string("version");
  if (!version) return Reply::failure(version.error().display());
  const std::optional<nlohmann::json> payload = args.optional_value("payload");
  auto engine = take_engine(env.state);
  if (!engine) return Reply::failure(kNotInitialised);
  auto settled = engine->settle_commit(*seq, payload, *version);
  if (!settled) return failed(settled.error());
  switch (*settled) {
    case CommitOutcome::Removed:
      return Reply::success("removed");
    case CommitOutcome::Kept:
      return Reply::success("kept");
    case CommitOutcome::Missing:
      break;
  }
  return Reply::success("missing");
}

}  // namespace vqr::desktop
