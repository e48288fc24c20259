// Queueing an edit as intent: changed fields over the row they were changed
// against.

#include <sqlite3.h>

#include "engine_impl.hpp"
#include "payload_codec.hpp"

namespace vqr::sync {
namespace {

// The newest entry of the row that an edit may join; a delete in front of
// the upserts means none.
constexpr std::string_view kSelectJoinable =
    "SELECT seq, user_id, op, id, payload_json, base_v, local_ts, retry, status, fields_json, "
    "sent FROM pending_ops WHERE user_id = ? AND id = ? ORDER BY seq DESC LIMIT 1";
// A join writes only the fields: the payload and `base_v` stay as first queued, so the entry still
// describes one change against one base row. A stuck entry becomes pending again with its retry
// count at 0, while a conflict stays a conflict.
constexpr std::string_view kJoin =
    "UPDATE pending_ops SET fields_json = ?, local_ts = ?, retry = 0, "
    "status = CASE status WHEN 'stuck' THEN 'pending' ELSE status END WHERE seq = ?";
// `payload_json` takes the row the edit was made against, not the edited row; the changes go into
// `fields_json` alone.
constexpr std::string_view kInsert =
    "INSERT INTO pending_ops (user_id, op, id, payload_json, base_v, local_ts, retry, status, "
    "fields_json) VALUES (?, 'upsert', ?, ?, ?, ?, 0, 'pending', ?)";
constexpr std::string_view kMarkSent = "UPDATE pending_ops SET sent = ? WHERE seq = ?";

// Unlike the lookup for whole-row upserts, this one does not filter by status, so a stuck entry
// can be joined too. An empty optional means the edit needs an entry of its own; an error means
// the lookup or the reading of the entry failed.
Result<std::optional<PendingOp>> joinable(detail::Connection& conn, const detail::SecretBox& box,
                                          const std::string& user_id, const std::string& id) {
  auto stmt = conn.prepare(kSelectJoinable);
  if (!stmt) return Unexpected(std::move(stmt).error());
  if (auto done = stmt->bind(1, user_id); !done) return Unexpected(std::move(done).error());
  if (auto done = stmt->bind(2, id); !done) return Unexpected(std::move(done).error());
  auto row = stmt->step();
  if (!row) return Unexpected(std::move(row).error());
  if (!*row) return std::optional<PendingOp>();
  // An entry that cannot be read is never joined: the edit would be added
  // to a change nobody can see or send.
  auto op = detail::read_entry(stmt->get(), box);
  if (!op) return Unexpected(std::move(op).error());
  // With an upsert at seq 4 and a delete at seq 6, the query returns 6 and nothing is joined:
  // adding to 4 would place the edit before the delete.
  if (op->op != OpKind::Upsert) return std::optional<PendingOp>();
  return std::optional<PendingOp>(std::move(*op));
}

// The entry's fields with the new ones added; a later value of a field wins.
nlohmann::json joined_fields(const PendingOp& entry, const nlohmann::json& fields) {
  // An entry queued as a whole row has no fields yet, so it starts from an empty object and its
  // payload becomes the row they are laid over.
  nlohmann::json all =
      entry.fields && entry.fields->is_object() ? *entry.fields : nlohmann::json::object();
  // {"a":1,"b":2} joined with {"b":3} gives {"a":1,"b":3}. Only top-level keys are merged: a
  // nested object replaces the earlier one whole, and a null is stored as a value.
  for (const auto& [key, value] : fields.items()) all[key] = value;
  return all;
}

}  // namespace

// Adds the edit to the row's newest upsert or queues a new entry, and returns the seq of the entry
// that holds it. `onto` names the entry the caller expects to join, empty for none. When an entry
// is joined, `base_row` and `base_v` go unused, since it keeps its own.
Result<std::int64_t> SyncEngine::enqueue_edit(const std::string& user_id, const std::string& id,
                                              const nlohmann::json& base_row,
                                              const std::optional<std::string>& base_v,
                                              const nlohmann::json& fields,
                                              std::optional<std::int64_t> onto) {
  if (!fields.is_object()) {
    return Unexpected(SyncError::serialization("the changed fields must be an object"));
  }
  // Held until the function returns, so the lookup, the write and the commit of one edit finish
  // before the same user's next one starts.
  auto serial = impl_->user_locks.lock(user_id);
  return impl_->in_transaction([&](detail::Connection& conn,
                                   detail::Transaction& tx) -> Result<std::int64_t> {
    auto target = joinable(conn, impl_->box, user_id, id);
    if (!target) return Unexpected(std::move(target).error());
    const std::optional<std::int64_t> held =
        *target ? std::optional<std::int64_t>((*target)->seq) : std::nullopt;
    // Two empty optionals compare equal, so a first edit passes with no `onto`. With `onto` 7, the
    // edit is refused if the newest entry is now 9 or if 7 is gone; with `onto` empty, it is
    // refused if an upsert is waiting.
    if (held != onto) return Unexpected(SyncError::stale_edit());

    if (*target) {
      auto text = detail::encode_payload(joined_fields(**target, fields), impl_->box, user_id, id);
      if (!text) return Unexpected(std::move(text).error());
      auto stmt = conn.prepare(kJoin);
      if (!stmt) return Unexpected(std::move(stmt).error());
      if (auto done = stmt->bind(1, *text); !done) return Unexpected(std::move(done).error());
      if (auto done = stmt->bind(2, now_millis()); !done)
        return Unexpected(std::move(done).error());
      if (auto done = stmt->bind(3, (*target)->seq); !done)
        return Unexpected(std::move(done).error());
      if (auto done = stmt->step(); !done) return Unexpected(std::move(done).error());
      if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
      return (*target)->seq;
    }

    // Only a new entry has to fit the outbox limit; a join adds no row.
    if (auto done = check_room(conn, user_id); !done) return Unexpected(std::move(done).error());
    auto row_text = detail::encode_payload(base_row, impl_->box, user_id, id);
    if (!row_text) return Unexpected(std::move(row_text).error());
    auto fields_text = detail::encode_payload(fields, impl_->box, user_id, id);
    if (!fields_text) return Unexpected(std::move(fields_text).error());
    auto stmt = conn.prepare(kInsert);
    if (!stmt) return Unexpected(std::move(stmt).error());
    if (auto done = stmt->bind(1, user_id); !done) return Unexpected(std::move(done).error());
    if (auto done = stmt->bind(2, id); !done) return Unexpected(std::move(done).error());
    if (auto done = stmt->bind(3, *row_text); !done) return Unexpected(std::move(done).error());
    if (auto done = stmt->bind_or_null(4, base_v); !done)
      return Unexpected(std::move(done).error());
    if (auto done = stmt->bind(5, now_millis()); !done) return Unexpected(std::move(done).error());
    if (auto done = stmt->bind(6, *fields_text); !done) return Unexpected(std::move(done).error());
    if (auto done = stmt->step(); !done) return Unexpected(std::move(done).error());
    // SQLite keeps the last rowid per connection, so it is read from the one that ran the insert.
    const auto seq = static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn.handle()));
    if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
    return seq;
  });
}

// Yields false, not an error, when no entry has this seq, for instance because it was removed
// meanwhile.
Result<bool> SyncEngine::mark_sent(std::int64_t seq, bool sent) {
  return impl_->with_connection(detail::AccessGate::Mode::Write,
                                [&](detail::Connection& conn) -> Result<bool> {
                                  auto stmt = conn.prepare(kMarkSent);
                                  if (!stmt) return Unexpected(std::move(stmt).error());
                                  if (auto done = stmt->bind(1, std::int64_t{sent ? 1 : 0}); !done)
                                    return Unexpected(std::move(done).error());
                                  if (auto done = stmt->bind(2, seq); !done)
                                    return Unexpected(std::move(done).error());
                                  if (auto done = stmt->step(); !done)
                                    return Unexpected(std::move(done).error());
                                  // SQLite counts a matched row even if `sent` already had this
                                  // value, so repeating the call still yields true.
                                  return sqlite3_changes(conn.handle()) == 1;
                                });
}

}  // namespace vqr::sync
