/*
 * Turns the page's outbox commands into calls on a SyncEngine and the engine's answers into JSON.
 * sync_init has to succeed first: it opens the store file and puts the engine into the shared
 * state under its lock, and the other commands are handed the open store. Commands that show
 * entries read them through list_for, then count them or turn them into JSON. A store error goes
 * back to the page unchanged, so the code here picks the store call and shapes the reply, while
 * the store keeps the entries.
 */
#include <spdlog/logger.h>

#include <filesystem>
#include <optional>

#include "commands/outbox_commands.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/sync/versions.hpp"

namespace vqr::desktop {

namespace {

using vqr::sync::CommitOutcome;
using vqr::sync::OpKind;
using vqr::sync::OpListing;
using vqr::sync::OpStatus;
using vqr::sync::PendingOp;
using vqr::sync::SyncEngine;

// An absent value becomes JSON null instead of a missing key, so the objects in a reply have the
// same members whatever an entry holds.
nlohmann::json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json or_null(const std::optional<nlohmann::json>& value) {
  return value ? *value : nlohmann::json(nullptr);
}

// Reads the user's entries; each one that cannot be read is logged and left
// out, so that it never hides the others.
vqr::sync::Result<OpListing> list_for(SyncEngine& engine, const std::string& user_id) {
  auto listing = engine.list_ops(user_id);
  // A failed listing is not logged here; it goes to the caller as the error it is.
  if (listing && !listing->unreadable.empty()) {
    // The replace handler matters in the dump below: with the default one, a user id holding
    // invalid UTF-8 would make dump throw, and the command would fail over a log line.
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

// What opening the store repaired goes to the log; a set-aside outbox also
// goes to the page, once, in the reply of the "sync_init" that opened it.
nlohmann::json report_repairs(const SyncEngine& engine) {
  // The three repairs are independent, so one opening can log several of them. The first two are
  // only logged.
  auto log = logger_for("vqr_desktop_lib::outbox");
  if (auto key = engine.damaged_key()) {
    log->warn(
        "the outbox key file held no key: it was moved to {} and a new key made; "
        "passwords sealed under it are left out of their entries",
        *key);
  }
  if (const auto& journal = engine.foreign_journal()) {
    log->warn(
        "a journal beside the outbox file belonged to another database and was not played "
        "back into it: it was moved to {}",
        *journal);
  }
  const auto& salvaged = engine.salvaged();
  // Null means nothing was salvaged. sync_init also answers null for a store that is already open,
  // so a non-null answer from it means a salvage.
  if (!salvaged) return nullptr;
  log->warn(
      "the outbox file was {}: it was moved to {} and {} entries it still held were "
      "carried into a fresh outbox{}",
      salvaged->reason, salvaged->set_aside, salvaged->entries,
      salvaged->complete ? "" : "; some of its content could not be read");
  return nlohmann::json{{"complete", salvaged->complete},
                        {"reason", salvaged->reason},
                        {"salvaged", salvaged->entries},
                        {"setAside", salvaged->set_aside}};
}

}  // namespace

// Fails only when the argument itself cannot be had. An `op` that is no object gives the defaults:
// an upsert with an empty id and no payload. {"op":"delete","id":7} gives a delete with an empty
// id, because 7 is not a string.
ArgResult<QueuedChange> read_arg(const ArgReader& in, std::string_view key,
                                 std::type_identity<QueuedChange>) {
  auto value = in.value(key);
  if (!value) return vqr::Unexpected(std::move(value).error());
  const nlohmann::json& op = *value;
  QueuedChange change;
  if (!op.is_object()) return change;
  // The pointer leads into `value`, so it must not outlive this call. Null means the member is
  // absent; a member that is present as JSON null still gives a pointer, which is why the type is
  // tested separately below.
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto found = op.find(name);
    return found == op.end() ? nullptr : &*found;
  };
  if (const auto* kind = member("op"); kind && kind->is_string() && *kind == "delete") {
    change.kind = OpKind::Delete;
  }
  if (const auto* id = member("id"); id && id->is_string()) change.id = id->get<std::string>();
  if (const auto* payload = member("payload"))
    change.payload = vqr::sync::with_text_version(*payload);
  // A base version that version_text cannot read leaves base_v empty, and the change is still
  // queued.
  if (const auto* base_v = member("baseV")) change.base_v = vqr::sync::version_text(*base_v);
  if (const auto* fields = member("fields"); fields && fields->is_object()) change.fields = *fields;
  // 12 is taken; 12.5, "12" and null leave `onto` empty, which means the edit was built on no
  // other entry.
  if (const auto* onto = member("onto"); onto && onto->is_number_integer()) {
    change.onto = onto->get<std::int64_t>();
  }
  return change;
}

StoreAnswer sync_init(const InitArgs& args, CommandEnv& env) {
  // Held until the engine is in place, so commands that arrive meanwhile
  // wait and then find it.
  auto engine = env.state.engine.lock();
  // With the store open, the path in this call is not looked at.
  if (engine->has_value()) return nullptr;
  // The page only confirms the path: the host decides it. Any other file the
  // agent can write would otherwise be taken for a damaged outbox, moved
  // aside and replaced.
  const std::filesystem::path data = env.app.data_dir();
  const std::filesystem::path expected = data / kOutboxFileName;
  std::error_code ec;
  // lexically_normal works on the text alone, so "x/../" inside the folder's path still matches,
  // while symbolic links are not followed.
  const auto given = std::filesystem::absolute(args.db_path, ec).lexically_normal();
  // An empty data folder refuses every path, since `expected` would then be a bare file name
  // resolved against the working directory. `ec` is tested before the second call reuses it.
  if (data.empty() || ec || given != std::filesystem::absolute(expected, ec).lexically_normal()) {
    return vqr::Unexpected(vqr::sync::SyncError::storage(
        "暂存库只能是本应用数据文件夹中的 " +
        (data.empty() ? std::string(kOutboxFileName) : expected.string()) + "，不能是“" +
        args.db_path + "”"));
  }
  // Opens the host's own path, not the page's spelling of it. On failure the shared state stays
  // empty, so a later sync_init tries again.
  auto opened = SyncEngine::connect_file(expected.string());
  if (!opened) return vqr::Unexpected(std::move(opened).error());
  *engine = std::move(opened).value();
  // The stars go through the lock, the optional and the handle that connect_file gave. The lock is
  // still held while the repairs are reported.
  return report_repairs(***engine);
}

StoreAnswer sync_enqueue(const EnqueueArgs& args, SyncEngine& store) {
  const QueuedChange& change = args.op;
  // Only an upsert with `fields` is recorded as an edit; a delete that carries `fields` takes the
  // other branch, where `fields` and `onto` are not passed on. An edit without a payload starts
  // from an empty object, while enqueue_op gets the payload as absent.
  auto seq =
      change.fields && change.kind == OpKind::Upsert
          ? store.enqueue_edit(args.user_id, change.id,
                               change.payload.value_or(nlohmann::json::object()), change.base_v,
                               *change.fields, change.onto)
          : store.enqueue_op(args.user_id, change.kind, change.id, change.payload, change.base_v);
  if (!seq) return vqr::Unexpected(std::move(seq).error());
  // The answer is the entry's number, which the page hands back to acknowledge, resolve or mark
  // it.
  return *seq;
}

StoreAnswer sync_ack(const AckArgs& args, SyncEngine& store) {
  auto removed = store.remove_ops(args.seqs);
  if (!removed) return vqr::Unexpected(std::move(removed).error());
  return nullptr;
}

StoreAnswer sync_status(const UserArgs& args, SyncEngine& store) {
  auto listing = list_for(store, args.user_id);
  if (!listing) return vqr::Unexpected(std::move(listing).error());
  // Counts readable entries only; those that list_for logged appear in none of the three.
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
  return nlohmann::json{{"conflict", conflict}, {"pending", pending}, {"stuck", stuck}};
}

StoreAnswer sync_resolve(const ResolveArgs& args, SyncEngine& store) {
  // The local copy winning sends the entry again as it is; the server's
  // winning drops the local change, only as the page showed it when it says.
  if (!args.local && args.shown) {
    // This path needs both a discard and a shown row. When the local copy wins, `shown` is
    // ignored.
    auto dropped = store.discard_op(args.seq, *args.shown);
    if (!dropped) return vqr::Unexpected(std::move(dropped).error());
    return nullptr;
  }
  auto done =
      args.local ? store.mark_status({args.seq}, OpStatus::Pending) : store.remove_ops({args.seq});
  if (!done) return vqr::Unexpected(std::move(done).error());
  return nullptr;
}

StoreAnswer sync_conflicts(const UserArgs& args, SyncEngine& store) {
  auto listing = list_for(store, args.user_id);
  if (!listing) return vqr::Unexpected(std::move(listing).error());
  nlohmann::json items = nlohmann::json::array();
  for (const PendingOp& op : listing->entries) {
    if (op.status != OpStatus::Conflict) continue;
    // The payload here is what intended_row makes of the entry, whereas sync_list gives the stored
    // payload and `fields` side by side. The `op` text also differs: display_name here, the stored
    // form there.
    items.push_back({{"baseV", or_null(op.base_v)},
                     {"id", op.id},
                     {"op", vqr::sync::display_name(op.op)},
                     {"payload", or_null(vqr::sync::intended_row(op))},
                     {"retry", op.retry},
                     {"seq", op.seq}});
  }
  return items;
}

StoreAnswer sync_list(const UserArgs& args, SyncEngine& store) {
  auto listing = list_for(store, args.user_id);
  if (!listing) return vqr::Unexpected(std::move(listing).error());
  nlohmann::json items = nlohmann::json::array();
  for (const PendingOp& op : listing->entries) {
    items.push_back({{"baseV", or_null(op.base_v)},
                     {"id", op.id},
                     {"localTs", op.local_ts},
                     {"op", vqr::sync::to_stored(op.op)},
                     {"payload", or_null(op.payload)},
                     {"retry", op.retry},
                     {"fields", or_null(op.fields)},
                     {"sent", op.sent},
                     {"seq", op.seq},
                     {"status", vqr::sync::to_stored(op.status)}});
  }
  // The count tells the page that the list is incomplete: three readable entries and one damaged
  // give three items and "unreadable": 1.
  return nlohmann::json{{"entries", std::move(items)},
                        {"unreadable", static_cast<std::int64_t>(listing->unreadable.size())}};
}

StoreAnswer sync_mark(const MarkArgs& args, SyncEngine& store) {
  // MarkArgs limits the status to "pending", "conflict" and "stuck" and the retry count to zero or
  // more. A new status has to be added there as well as in the store.
  auto written = store.mark_op(args.seq, vqr::sync::op_status_from_stored(args.status), args.retry);
  if (!written) return vqr::Unexpected(std::move(written).error());
  return *written;
}

namespace {

// Missing leaves the switch for the last return, so the function gives a text on every path. The
// page receives these words, so changing one changes the reply.
const char* outcome_text(CommitOutcome outcome) {
  switch (outcome) {
    case CommitOutcome::Removed:
      return "removed";
    case CommitOutcome::Kept:
      return "kept";
    case CommitOutcome::Missing:
      break;
  }
  return "missing";
}

// Gives the row the same version treatment that read_arg gives a queued payload.
std::optional<nlohmann::json> sent_row(const std::optional<nlohmann::json>& payload) {
  if (!payload) return std::nullopt;
  return vqr::sync::with_text_version(*payload);
}

std::optional<std::string> version_text(const std::optional<VersionText>& version) {
  if (!version) return std::nullopt;
  return version->text;
}

}  // namespace

StoreAnswer sync_commit_ack(const CommitAckArgs& args, SyncEngine& store) {
  // An argument the page left out reaches the store as an empty optional, not as JSON null.
  auto settled = store.settle_commit(args.seq, sent_row(args.payload), version_text(args.version));
  if (!settled) return vqr::Unexpected(std::move(settled).error());
  return outcome_text(*settled);
}

StoreAnswer sync_commit_ack_send(const CommitAckSendArgs& args, SyncEngine& store) {
  // Both steps go to the store as one call; splitting them into sync_commit_ack and sync_mark_sent
  // would lose the single transaction.
  auto done = store.settle_commit_then_send(args.seq, sent_row(args.payload),
                                            version_text(args.version), args.next);
  if (!done) return vqr::Unexpected(std::move(done).error());
  return nlohmann::json{{"settled", outcome_text(done->settled)}, {"sent", done->sent}};
}

StoreAnswer sync_mark_sent(const MarkSentArgs& args, SyncEngine& store) {
  // A page that names only the entry sets the mark; clearing it takes an explicit false.
  auto marked = store.mark_sent(args.seq, args.sent.value_or(true));
  if (!marked) return vqr::Unexpected(std::move(marked).error());
  return *marked;
}

}  // namespace vqr::desktop
