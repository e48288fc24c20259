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
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vqr/sync/error.hpp"
#include "vqr/sync/expected.hpp"
#include "vqr/sync/models.hpp"

struct sqlite3_stmt;

namespace vqr::sync {

template <class T>
using Result = vqr::Expected<T, SyncError>;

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

class SyncEngine {
 public:
  // Opens (or creates) the store file at `path` as given (no directory is
  // created) and applies the schema. A relative path is resolved against the
  // working directory once, here; "" and ":memory:" are refused, since every
  // pooled connection would see a database of its own. The key that seals
  // cloud-platform passwords lives in `path` + ".key" (created with mode 0600
  // when missing); a key file that cannot be used does not fail the open but
  // every entry that needs it. Storage on failure.
  static Result<std::shared_ptr<SyncEngine>> connect_file(const std::string& path,
                                                          PoolOptions options = {});

  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Queues a change and returns the seq of the entry that now holds it: the
  // user's newest pending entry when an upsert with payload of the same row
  // merges into it, otherwise a new entry. QueueFull when a new entry would
  // exceed OUTBOX_LIMIT; Serialization or Storage otherwise. A failing call
  // writes nothing. Calls for the same user are serialised.
  Result<std::int64_t> enqueue_op(const std::string& user_id, OpKind op, const std::string& id,
                                  const std::optional<nlohmann::json>& payload,
                                  const std::optional<std::string>& base_v);

  // All entries of the user, of every status, ascending by seq, with their
  // payloads exactly as queued. One entry that cannot be decoded (including a
  // sealed password that does not open with the key) fails the whole call
  // with Storage.
  Result<std::vector<PendingOp>> get_ops(const std::string& user_id);

  // Removes the entries; unknown numbers are ignored, an empty list touches
  // nothing. A list longer than SQLite's parameter limit is Storage.
  Result<Unit> remove_ops(const std::vector<std::int64_t>& seqs);

  // Sets the status of the entries; same rules as remove_ops.
  Result<Unit> mark_status(const std::vector<std::int64_t>& seqs, OpStatus status);

  struct Impl;

 private:
  explicit SyncEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vqr::sync
