#pragma once

// The outbox store: one SQLite file holding the ledger changes that have not
// reached the server yet, per user.
//
// Thread safety: a SyncEngine may be used from any number of threads at once.
// Every operation blocks the calling thread while it waits for a pooled
// connection (at most `PoolOptions::acquire_timeout`) or for the database
// (at most the 5 s busy timeout); callers run it on a worker thread, never on
// the UI thread. Operations never throw; every failure is a SyncError value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vqr/sync/error.hpp"
#include "vqr/sync/models.hpp"
#include "vqr/sync/salvage.hpp"

struct sqlite3_stmt;

namespace vqr::sync {

// The most entries, of any status, one user may have for a new entry to be inserted.
inline constexpr std::int64_t OUTBOX_LIMIT = 200;

// Current UTC time in whole milliseconds since 1970-01-01T00:00:00Z.
std::int64_t now_millis();

// Bounds of the connection pool. The defaults are the production values;
// tests shorten them.
struct PoolOptions {
  int max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{10 * 60'000};
  std::chrono::milliseconds max_lifetime{30 * 60'000};
  std::chrono::milliseconds busy_timeout{5'000};
  int statement_cache = 100;
};

// Converts the current row of a statement over `pending_ops` (the nine
// columns, looked up by name) into an entry. A missing column, a value of
// another type or a payload that is not JSON is a Storage error.
Result<PendingOp> row_to_op(sqlite3_stmt* row);

// An entry a listing could not read back: its row cannot be converted, or its
// payload is not JSON. The reason names the fault, never the entry's contents.
struct UnreadableOp {
  std::int64_t seq = 0;
  std::string reason;

  friend bool operator==(const UnreadableOp&, const UnreadableOp&) = default;
};

// A user's entries that could be read, and the ones that could not; both
// ascending by seq.
struct OpListing {
  std::vector<PendingOp> entries;
  std::vector<UnreadableOp> unreadable;
};

// One event of a user's sync journal, as read back.
struct LogEvent {
  std::int64_t id = 0;
  std::int64_t ts = 0;  // milliseconds since the Unix epoch
  std::string event;
  nlohmann::json detail;  // null when none was stored or it cannot be read

  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

// A user's copy of something read from the server, with when it was taken.
struct MirrorItem {
  nlohmann::json value;
  std::int64_t synced_at = 0;  // milliseconds since the Unix epoch

  friend bool operator==(const MirrorItem&, const MirrorItem&) = default;
};

// The most journal events kept per user; older ones go as new ones come.
inline constexpr std::int64_t LOG_LIMIT = 1000;
// The largest page value kept, as compact JSON text.
inline constexpr std::size_t MIRROR_PAGE_LIMIT = 4 * 1024 * 1024;

// What settling a commit did with the entry.
enum class CommitOutcome {
  Removed,  // it still held what was sent, and is gone
  Kept,     // an edit joined it while the commit was under way; it waits again
  Missing,  // no entry has that seq
};

// What settle_commit_then_send did: the settled entry, and whether the next
// one exists and is now marked as sent.
struct SettledThenSent {
  CommitOutcome settled;
  bool sent;
};

class SyncEngine {
 public:
  // Opens (or creates) the store file at `path` as given (no directory is
  // created) and applies the schema. A relative path is resolved against the
  // working directory once, here; "" and ":memory:" are refused, since every
  // pooled connection would see a database of its own. The key that seals
  // cloud-platform passwords lives in `path` + ".key" (created with mode 0600
  // when missing); a key file that cannot be used does not fail the open but
  // every entry that needs it. A file SQLite finds damaged is set aside and
  // replaced by a fresh one holding what could be read (see salvaged()); a
  // journal beside it that is not the file's own is set aside unplayed (see
  // foreign_journal()). Storage on failure.
  static Result<std::shared_ptr<SyncEngine>> connect_file(const std::string& path,
                                                          PoolOptions options = {});

  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Queues a change and returns the seq of the entry that now holds it. An
  // upsert with payload joins the user's newest entry for the same row whose
  // status is pending or conflict, when that entry is an upsert: a pending
  // one takes the payload, a newer local_ts and the base_v when one is given;
  // a conflicting one takes the payload and local_ts only and stays in
  // conflict. Otherwise a new pending entry is inserted: QueueFull when the
  // user already has OUTBOX_LIMIT entries that are not stuck. Serialization
  // or Storage on other failures. The lookup and its write run in one
  // transaction, and a failing call writes nothing. Calls for the same user
  // are serialised.
  Result<std::int64_t> enqueue_op(const std::string& user_id, OpKind op, const std::string& id,
                                  const std::optional<nlohmann::json>& payload,
                                  const std::optional<std::string>& base_v);

  // Queues one edit as intent: the fields the agent changed (`fields`, an
  // object), made against the row `base_row` at `base_v`. When the user's
  // newest entry of the row that waits (pending, conflict or stuck) is an
  // upsert, the edit joins it: its fields are added to the entry's, the
  // entry's base row and base version stay, its retry count starts again
  // and a stuck entry waits again. Otherwise a new pending entry holds the
  // base row, base version and fields (QueueFull as for enqueue_op).
  // `onto` names the entry the page built the edit on (none when it knew
  // of none): when the outbox's joinable entry is another one, or there is
  // one while the page knew none, nothing is written and the call fails with
  // StaleEdit. Serialised per user like enqueue_op.
  Result<std::int64_t> enqueue_edit(const std::string& user_id, const std::string& id,
                                    const nlohmann::json& base_row,
                                    const std::optional<std::string>& base_v,
                                    const nlohmann::json& fields, std::optional<std::int64_t> onto);

  // Drops the entry (the agent kept the server's copy) while what it would
  // send (intended_row) is still `shown`, the row the agent decided on.
  // StaleEdit, writing nothing, when an edit joined it since; an entry that
  // is gone already is no failure.
  Result<Unit> discard_op(std::int64_t seq, const nlohmann::json& shown);

  // Notes that a commit of the entry is about to leave: until a settled
  // commit names the version it made, the server may hold the entry's change
  // at a version the page does not know. false when no entry has that seq.
  Result<bool> mark_sent(std::int64_t seq, bool sent = true);

  // All entries of the user, of every status, ascending by seq, with their
  // payloads as queued. A sealed password that no longer opens (the key file
  // was lost or replaced) is left out of its payload. One entry that cannot be
  // decoded fails the whole call with Storage.
  Result<std::vector<PendingOp>> get_ops(const std::string& user_id);

  // Like get_ops, but an entry that cannot be decoded is set aside in
  // `unreadable` instead of failing the call. Storage only when the file
  // cannot be read at all.
  Result<OpListing> list_ops(const std::string& user_id);

  // Removes the entries; unknown numbers are ignored, an empty list touches
  // nothing. A list longer than SQLite's parameter limit is Storage.
  Result<Unit> remove_ops(const std::vector<std::int64_t>& seqs);

  // Sets the status of the entries; same rules as remove_ops.
  Result<Unit> mark_status(const std::vector<std::int64_t>& seqs, OpStatus status);

  // Sets one entry's status and retry count. true when the entry exists and
  // was written, false when no entry has that seq.
  Result<bool> mark_op(std::int64_t seq, OpStatus status, std::int64_t retry);

  // Settles the entry whose change the server has committed, in one
  // transaction. When what the entry would send now (intended_row) equals
  // `sent_payload` as a JSON value (an absent and a null payload count as
  // equal), the entry is removed. Otherwise an edit joined it while the commit
  // was under way: it is kept, becomes pending with retry 0 and, when
  // `committed_version` is given, the row sent becomes its base row at that
  // version (content and version move together) and it no longer counts as
  // sent; without a version its base stays, so the server's version check
  // holds it back rather than letting it overwrite. Storage when the entry
  // cannot be read back; nothing is written then.
  Result<CommitOutcome> settle_commit(std::int64_t seq,
                                      const std::optional<nlohmann::json>& sent_payload,
                                      const std::optional<std::string>& committed_version);

  // settle_commit, and mark_sent(next) in the same transaction: a run notes
  // its next commit as about to leave with the acknowledgement of the one
  // before, one durable write instead of two. Storage writes neither.
  Result<SettledThenSent> settle_commit_then_send(
      std::int64_t seq, const std::optional<nlohmann::json>& sent_payload,
      const std::optional<std::string>& committed_version, std::int64_t next);

  // The id of this outbox file: 32 lowercase hex digits (128 random bits),
  // made on the first call and kept in sync_meta, so it stays the same across
  // calls and restarts. With an entry's seq, which is never given twice, it
  // names one write for the server to apply once.
  Result<std::string> install_id();

  // Adds an event to the user's journal and returns its id; the user's
  // events beyond the newest LOG_LIMIT are removed in the same transaction.
  // `detail` is stored as compact JSON text.
  Result<std::int64_t> append_log(const std::string& user_id, const std::string& event,
                                  const nlohmann::json& detail);
  // The user's newest `limit` events, newest first.
  Result<std::vector<LogEvent>> list_log(const std::string& user_id, std::int64_t limit);

  // The user's copy of ledger rows. Each row is an object with a string
  // "id"; it is kept under that id, replacing an earlier copy, with the
  // cloud-platform password left out and a numeric "version" kept as text.
  // All rows or none are stored; returns how many.
  Result<std::int64_t> mirror_put_rows(const std::string& user_id,
                                       const std::vector<nlohmann::json>& rows);
  // Removes the user's copies of these rows; returns how many there were.
  Result<std::int64_t> mirror_delete_rows(const std::string& user_id,
                                          const std::vector<std::string>& ids);
  // The user's copied rows in ascending id order (byte order).
  Result<std::vector<MirrorItem>> mirror_rows(const std::string& user_id);
  // Keeps one value (a page of a list, a record) under `name` for the user,
  // replacing an earlier one, with any cloud-platform password left out.
  // The caller keeps its text within MIRROR_PAGE_LIMIT.
  Result<Unit> mirror_put_page(const std::string& user_id, const std::string& name,
                               const nlohmann::json& value);
  // The user's value under `name`, or nullopt.
  Result<std::optional<MirrorItem>> mirror_page(const std::string& user_id,
                                                const std::string& name);

  // Set when connect_file found the file damaged and put a salvaged copy in
  // its place.
  const std::optional<SalvageReport>& salvaged() const { return salvaged_; }
  // Where connect_file moved a key file that held no key, if it did.
  std::optional<std::string> damaged_key() const;
  // Where connect_file moved a journal that did not belong to the file, if it
  // did; SQLite would have written its pages into the outbox.
  const std::optional<std::string>& foreign_journal() const { return foreign_journal_; }

  struct Impl;

 private:
  explicit SyncEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<SalvageReport> salvaged_;
  std::optional<std::string> foreign_journal_;
};

}  // namespace vqr::sync
