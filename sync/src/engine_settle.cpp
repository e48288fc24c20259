// Changing one entry after a sync run has dealt with it.

#include <sqlite3.h>

#include "engine_impl.hpp"
#include "payload_codec.hpp"
#include "transaction.hpp"
#include "vqr/sync/versions.hpp"

namespace vqr::sync {
namespace {

// Touches neither the payload nor the sent flag, which the requeue statements below handle.
constexpr std::string_view kMarkOne = "UPDATE pending_ops SET status = ?, retry = ? WHERE seq = ?";
// read_entry is handed only the statement and the box, so this column list is what it has to work
// from. Change the two together.
constexpr std::string_view kSelectOne =
    "SELECT seq, user_id, op, id, payload_json, base_v, local_ts, retry, status, fields_json, sent "
    "FROM pending_ops "
    "WHERE seq = ?";
constexpr std::string_view kRemoveOne = "DELETE FROM pending_ops WHERE seq = ?";
constexpr std::string_view kMarkSent = "UPDATE pending_ops SET sent = 1 WHERE seq = ?";
// Without a version the entry keeps its base, and may still count as sent.
constexpr std::string_view kRequeue =
    "UPDATE pending_ops SET status = 'pending', retry = 0 WHERE seq = ?";
// An entry queued as a whole row keeps it and moves to the committed version.
constexpr std::string_view kRequeueWhole =
    "UPDATE pending_ops SET status = 'pending', retry = 0, sent = 0, base_v = ? WHERE seq = ?";
// An entry of changed fields takes the row sent as its base, at the version
// the commit made: content and version move together.
constexpr std::string_view kRebase =
    "UPDATE pending_ops SET status = 'pending', retry = 0, sent = 0, payload_json = ?, "
    "base_v = ? WHERE seq = ?";

// Treats an absent value and JSON null alike, as "no row": nullopt matches null, but null does not
// match {"id":"a"}.
bool same_payload(const std::optional<nlohmann::json>& stored,
                  const std::optional<nlohmann::json>& sent) {
  const bool stored_none = !stored || stored->is_null();
  const bool sent_none = !sent || sent->is_null();
  // Past this line both values exist and are not null, which the dereferences below rely on.
  if (stored_none || sent_none) return stored_none == sent_none;
  // Entries queued before versions were kept as text may hold a number.
  return with_text_version(*stored) == with_text_version(*sent);
}

// The entry with that seq, decoded as get_ops would; nullopt when none.
Result<std::optional<PendingOp>> read_one(detail::Connection& conn, const detail::SecretBox& box,
                                          std::int64_t seq) {
  auto stmt = conn.prepare(kSelectOne);
  if (!stmt) return Unexpected(std::move(stmt).error());
  if (auto done = stmt->bind(1, seq); !done) return Unexpected(std::move(done).error());
  auto row = stmt->step();
  if (!row) return Unexpected(std::move(row).error());
  // No such entry is an ordinary answer, not an error. An entry that is there but cannot be
  // decoded is an error, so it is never taken for a missing one.
  if (!*row) return std::optional<PendingOp>();
  auto op = detail::read_entry(stmt->get(), box);
  if (!op) return Unexpected(std::move(op).error());
  return std::optional<PendingOp>(std::move(*op));
}

// Runs a statement that must change exactly the one entry.
template <class Bind>
Result<Unit> write_one(detail::Connection& conn, std::string_view sql, std::int64_t seq,
                       Bind bind) {
  // The callable has to bind every parameter, the seq included; the seq argument itself only names
  // the entry in the error message.
  auto stmt = conn.prepare(sql);
  if (!stmt) return Unexpected(std::move(stmt).error());
  if (auto done = bind(*stmt); !done) return Unexpected(std::move(done).error());
  if (auto done = stmt->step(); !done) return Unexpected(std::move(done).error());
  // SQLite calls an UPDATE or DELETE that matches no row a success, so the count is what shows
  // whether the entry was there. An UPDATE counts a matched row even if its values stay the same.
  if (sqlite3_changes(conn.handle()) != 1) {
    return Unexpected(SyncError::storage("entry " + std::to_string(seq) + " was not written"));
  }
  return Unit{};
}

// An edit joined the entry while its commit was under way: it waits again.
Result<Unit> requeue(detail::Connection& conn, const detail::SecretBox& box, const PendingOp& held,
                     const std::optional<nlohmann::json>& sent_payload,
                     const std::optional<std::string>& committed_version) {
  // Picks one of three statements by what is known of the commit. All three set the status to
  // pending and the retry count to 0, but only the two that record a new version also clear the
  // sent flag.
  const std::int64_t seq = held.seq;
  if (!committed_version) {
    return write_one(conn, kRequeue, seq,
                     [&](detail::Statement& stmt) { return stmt.bind(1, seq); });
  }
  // There is no base row to replace when the entry has no field list, or when nothing was sent as
  // a row. Only the version moves then.
  if (!held.fields || !sent_payload || sent_payload->is_null()) {
    return write_one(conn, kRequeueWhole, seq, [&](detail::Statement& stmt) -> Result<Unit> {
      if (auto done = stmt.bind(1, *committed_version); !done)
        return Unexpected(std::move(done).error());
      return stmt.bind(2, seq);
    });
  }
  // The row sent becomes the stored base, while fields_json is left as it is, so the edits that
  // joined stay queued. Say the entry was based on version "7" and the commit made "8": it now
  // holds the row as sent, base_v "8" and sent 0.
  auto text = detail::encode_payload(*sent_payload, box, held.user_id, held.id);
  if (!text) return Unexpected(std::move(text).error());
  return write_one(conn, kRebase, seq, [&](detail::Statement& stmt) -> Result<Unit> {
    if (auto done = stmt.bind(1, *text); !done) return Unexpected(std::move(done).error());
    if (auto done = stmt.bind(2, *committed_version); !done)
      return Unexpected(std::move(done).error());
    return stmt.bind(3, seq);
  });
}

// settle_commit's work inside the caller's transaction, which commits it.
Result<CommitOutcome> settle_in(detail::Connection& conn, const detail::SecretBox& box,
                                std::int64_t seq, const std::optional<nlohmann::json>& sent_payload,
                                const std::optional<std::string>& committed_version) {
  // Reads the entry afresh, since it may have changed or gone while the commit was under way. Both
  // settle calls share this, and neither result lasts until the caller commits.
  auto entry = read_one(conn, box, seq);
  if (!entry) return Unexpected(std::move(entry).error());
  if (!*entry) return CommitOutcome::Missing;
  const PendingOp& held = **entry;
  // If the entry still asks for just what was sent, the commit has fulfilled it and it can go. If
  // {"id":"a","note":"x"} was sent and the entry now intends note "y", it is kept and requeued, so
  // the later edit is not lost.
  if (same_payload(intended_row(held), sent_payload)) {
    if (auto done = write_one(conn, kRemoveOne, seq,
                              [&](detail::Statement& stmt) { return stmt.bind(1, seq); });
        !done)
      return Unexpected(std::move(done).error());
    return CommitOutcome::Removed;
  }
  if (auto done = requeue(conn, box, held, sent_payload, committed_version); !done)
    return Unexpected(std::move(done).error());
  return CommitOutcome::Kept;
}

}  // namespace

// Removes an entry only if it still holds what the caller was shown. Reading, comparing and
// deleting share one transaction, so no edit can slip in between the check and the removal.
Result<Unit> SyncEngine::discard_op(std::int64_t seq, const nlohmann::json& shown) {
  return impl_->in_transaction(
      [&](detail::Connection& conn, detail::Transaction& tx) -> Result<Unit> {
        auto entry = read_one(conn, impl_->box, seq);
        if (!entry) return Unexpected(std::move(entry).error());
        // An entry already gone counts as discarded, so repeating the call does no harm.
        if (!*entry) return Unit{};
        // The entry has changed since it was shown: it stays queued and the caller gets a stale
        // edit error. A shown value of JSON null matches an entry that intends no row.
        if (!same_payload(intended_row(**entry), shown)) return Unexpected(SyncError::stale_edit());
        if (auto done = write_one(conn, kRemoveOne, seq,
                                  [&](detail::Statement& stmt) { return stmt.bind(1, seq); });
            !done)
          return Unexpected(std::move(done).error());
        if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
        return Unit{};
      });
}

// Stores the retry count as given rather than adding to it. The result is false when no entry has
// that seq, which is not treated as an error.
Result<bool> SyncEngine::mark_op(std::int64_t seq, OpStatus status, std::int64_t retry) {
  return impl_->with_connection(detail::AccessGate::Mode::Write,
                                [&](detail::Connection& conn) -> Result<bool> {
                                  auto stmt = conn.prepare(kMarkOne);
                                  if (!stmt) return Unexpected(std::move(stmt).error());
                                  if (auto done = stmt->bind(1, to_stored(status)); !done)
                                    return Unexpected(std::move(done).error());
                                  if (auto done = stmt->bind(2, retry); !done)
                                    return Unexpected(std::move(done).error());
                                  if (auto done = stmt->bind(3, seq); !done)
                                    return Unexpected(std::move(done).error());
                                  if (auto done = stmt->step(); !done)
                                    return Unexpected(std::move(done).error());
                                  return sqlite3_changes(conn.handle()) == 1;
                                });
}

Result<CommitOutcome> SyncEngine::settle_commit(
    std::int64_t seq, const std::optional<nlohmann::json>& sent_payload,
    const std::optional<std::string>& committed_version) {
  // Comparing and removing in one transaction: an edit that joins the entry
  // either lands before the comparison (and keeps it) or after the removal
  // (and makes a new entry).
  return impl_->in_transaction(
      [&](detail::Connection& conn, detail::Transaction& tx) -> Result<CommitOutcome> {
        auto settled = settle_in(conn, impl_->box, seq, sent_payload, committed_version);
        if (!settled) return Unexpected(std::move(settled).error());
        // Nothing has been written in this case, so the transaction is simply left to roll back.
        if (*settled == CommitOutcome::Missing) return CommitOutcome::Missing;
        if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
        return *settled;
      });
}

// Settles one entry and marks the next as sent in a single transaction, so either both changes are
// stored or neither is. If settling fails, the next entry is not marked.
Result<SettledThenSent> SyncEngine::settle_commit_then_send(
    std::int64_t seq, const std::optional<nlohmann::json>& sent_payload,
    const std::optional<std::string>& committed_version, std::int64_t next) {
  return impl_->in_transaction(
      [&](detail::Connection& conn, detail::Transaction& tx) -> Result<SettledThenSent> {
        auto settled = settle_in(conn, impl_->box, seq, sent_payload, committed_version);
        if (!settled) return Unexpected(std::move(settled).error());
        // Runs whatever the outcome was, Missing included: unlike settle_commit, there is still
        // the next entry to mark and a commit to make.
        auto stmt = conn.prepare(kMarkSent);
        if (!stmt) return Unexpected(std::move(stmt).error());
        if (auto done = stmt->bind(1, next); !done) return Unexpected(std::move(done).error());
        if (auto done = stmt->step(); !done) return Unexpected(std::move(done).error());
        // False when the next entry is no longer there. That undoes nothing: the settling is still
        // committed and the caller learns both results.
        const bool sent = sqlite3_changes(conn.handle()) == 1;
        if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
        return SettledThenSent{*settled, sent};
      });
}

}  // namespace vqr::sync
