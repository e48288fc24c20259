#pragma once

// The outbox commands. All but sync_init are called with the open store; a
// store failure comes back as the SyncError it is.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "commands/binder.hpp"
#include "commands/version_arg.hpp"
#include "vqr/sync/engine.hpp"

namespace vqr::desktop {

using StoreAnswer = sync::Result<nlohmann::json>;

// The outbox file's name. The host keeps it directly in its data folder; a
// page that names any other file for it is refused.
inline constexpr std::string_view kOutboxFileName = "vqr_outbox.sqlite3";

struct InitArgs {
  std::string db_path;
  static constexpr auto fields() { return std::tuple{arg("dbPath", &InitArgs::db_path)}; }
};

struct UserArgs {
  std::string user_id;
  static constexpr auto fields() { return std::tuple{arg("userId", &UserArgs::user_id)}; }
};

// The `op` of sync_enqueue, read leniently: the page's queue entries vary,
// and a member that cannot be read as the expected type falls back rather
// than failing the enqueue. With `fields` (an object) it is an edit recorded
// as intent: `payload` is the row at `baseV`, and `onto` the entry the page
// built it on (a number, or null / absent for none).
struct QueuedChange {
  sync::OpKind kind = sync::OpKind::Upsert;
  std::string id;
  std::optional<nlohmann::json> payload;
  std::optional<std::string> base_v;
  std::optional<nlohmann::json> fields;
  std::optional<std::int64_t> onto;
};
// How the argument reader reads a QueuedChange member (found by its type).
ArgResult<QueuedChange> read_arg(const ArgReader& in, std::string_view key,
                                 std::type_identity<QueuedChange>);

struct EnqueueArgs {
  std::string user_id;
  QueuedChange op;
  static constexpr auto fields() {
    return std::tuple{arg("userId", &EnqueueArgs::user_id), arg("op", &EnqueueArgs::op)};
  }
};

struct AckArgs {
  std::vector<std::int64_t> seqs;
  static constexpr auto fields() { return std::tuple{arg("seqs", &AckArgs::seqs)}; }
};

struct ResolveArgs {
  std::int64_t seq = 0;
  bool local = false;
  // The row the page showed for the entry; a discard then only removes it
  // while it still holds that.
  std::optional<nlohmann::json> shown;
  static constexpr auto fields() {
    return std::tuple{arg("seq", &ResolveArgs::seq), arg("local", &ResolveArgs::local),
                      arg("shown", &ResolveArgs::shown)};
  }
};

struct MarkArgs {
  std::int64_t seq = 0;
  std::string status;
  std::int64_t retry = 0;
  static constexpr auto fields() {
    return std::tuple{arg("seq", &MarkArgs::seq),
                      arg("status", &MarkArgs::status, OneOf{"pending", "conflict", "stuck"}),
                      arg("retry", &MarkArgs::retry, NonNegative{})};
  }
};

struct SeqArgs {
  std::int64_t seq = 0;
  static constexpr auto fields() { return std::tuple{arg("seq", &SeqArgs::seq)}; }
};

// `sent` false clears the mark: the request's failure proved it never reached the server.
struct MarkSentArgs {
  std::int64_t seq = 0;
  std::optional<bool> sent;
  static constexpr auto fields() {
    return std::tuple{arg("seq", &MarkSentArgs::seq), arg("sent", &MarkSentArgs::sent)};
  }
};

struct CommitAckArgs {
  std::int64_t seq = 0;
  std::optional<VersionText> version;
  std::optional<nlohmann::json> payload;
  static constexpr auto fields() {
    return std::tuple{arg("seq", &CommitAckArgs::seq), arg("version", &CommitAckArgs::version),
                      arg("payload", &CommitAckArgs::payload)};
  }
};

// sync_commit_ack's arguments, and the entry whose commit leaves next.
struct CommitAckSendArgs {
  std::int64_t seq = 0;
  std::optional<VersionText> version;
  std::optional<nlohmann::json> payload;
  std::int64_t next = 0;
  static constexpr auto fields() {
    return std::tuple{
        arg("seq", &CommitAckSendArgs::seq), arg("version", &CommitAckSendArgs::version),
        arg("payload", &CommitAckSendArgs::payload), arg("next", &CommitAckSendArgs::next)};
  }
};

// Opens the store file once; later calls succeed without touching it.
StoreAnswer sync_init(const InitArgs& args, CommandEnv& env);
StoreAnswer sync_status(const UserArgs& args, sync::SyncEngine& store);
StoreAnswer sync_conflicts(const UserArgs& args, sync::SyncEngine& store);
StoreAnswer sync_list(const UserArgs& args, sync::SyncEngine& store);
StoreAnswer sync_enqueue(const EnqueueArgs& args, sync::SyncEngine& store);
StoreAnswer sync_resolve(const ResolveArgs& args, sync::SyncEngine& store);
StoreAnswer sync_ack(const AckArgs& args, sync::SyncEngine& store);
StoreAnswer sync_mark(const MarkArgs& args, sync::SyncEngine& store);
StoreAnswer sync_commit_ack(const CommitAckArgs& args, sync::SyncEngine& store);
StoreAnswer sync_mark_sent(const MarkSentArgs& args, sync::SyncEngine& store);
// sync_commit_ack and sync_mark_sent of `next` in one transaction:
// {"settled": <sync_commit_ack's answer>, "sent": <sync_mark_sent's>}.
StoreAnswer sync_commit_ack_send(const CommitAckSendArgs& args, sync::SyncEngine& store);

}  // namespace vqr::desktop
