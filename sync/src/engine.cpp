#include "vqr/sync/engine.hpp"

#include <sqlite3.h>

#include <filesystem>

#include "engine_impl.hpp"
#include "journal_guard.hpp"
#include "payload_codec.hpp"
#include "salvage.hpp"
#include "schema.hpp"
#include "store_files.hpp"
#include "transaction.hpp"

namespace vqr::sync {
namespace {

// The entry a new upsert of the row may join. Stuck entries never qualify;
// when the newest qualifying entry is a delete, nothing is joined.
constexpr std::string_view kSelectJoinable =
    "SELECT seq, op, status FROM pending_ops "
    "WHERE user_id = ? AND id = ? AND status IN ('pending', 'conflict') ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kMergePending =
    "UPDATE pending_ops SET payload_json = ?, base_v = COALESCE(?, base_v), local_ts = ? "
    "WHERE seq = ?";
// A conflict keeps the base version it was found with, so the edits that join
// it cannot pass the server's version check unless the agent chooses them.
constexpr std::string_view kMergeConflict =
    "UPDATE pending_ops SET payload_json = ?, local_ts = ? WHERE seq = ?";
// Stuck entries leave room: they wait for the agent's retry, and a full
// outbox would otherwise turn away the agent's next offline edit for good.
// Edits join a row's waiting entry, so they stay bounded by the rows edited.
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM pending_ops WHERE user_id = ? AND status <> 'stuck'";
constexpr std::string_view kInsert =
    "INSERT INTO pending_ops (user_id, op, id, payload_json, base_v, local_ts, retry, status) "
    "VALUES (?, ?, ?, ?, ?, ?, 0, 'pending')";

// "?,?,?" for `count` parameters.
std::string marks(std::size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.push_back(',');
    text.push_back('?');
  }
  return text;
}

struct JoinTarget {
  std::int64_t seq;
  OpStatus status;
};

std::string_view column_text(sqlite3_stmt* stmt, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

Result<std::optional<JoinTarget>> find_join_target(detail::Connection& conn,
                                                   const std::string& user_id,
                                                   const std::string& id) {
  auto stmt = conn.prepare(kSelectJoinable);
  if (!stmt) return Unexpected(std::move(stmt).error());
  if (auto done = stmt->bind(1, user_id); !done) return Unexpected(std::move(done).error());
  if (auto done = stmt->bind(2, id); !done) return Unexpected(std::move(done).error());
  auto row = stmt->step();
  if (!row) return Unexpected(std::move(row).error());
  if (!*row || op_kind_from_stored(column_text(stmt->get(), 1)) != OpKind::Upsert) {
    return std::optional<JoinTarget>();
  }
  return std::optional<JoinTarget>(JoinTarget{sqlite3_column_int64(stmt->get(), 0),
                                              op_status_from_stored(column_text(stmt->get(), 2))});
}

Result<Unit> join(detail::Connection& conn, const JoinTarget& target, const std::string& text,
                  const std::optional<std::string>& base_v) {
  const bool conflict = target.status == OpStatus::Conflict;
  auto stmt = conn.prepare(conflict ? kMergeConflict : kMergePending);
  if (!stmt) return Unexpected(std::move(stmt).error());
  int index = 1;
  if (auto done = stmt->bind(index++, text); !done) return Unexpected(std::move(done).error());
  if (!conflict) {
    if (auto done = stmt->bind_or_null(index++, base_v); !done)
      return Unexpected(std::move(done).error());
  }
  if (auto done = stmt->bind(index++, now_millis()); !done)
    return Unexpected(std::move(done).error());
  if (auto done = stmt->bind(index++, target.seq); !done)
    return Unexpected(std::move(done).error());
  if (auto done = stmt->step(); !done) return Unexpected(std::move(done).error());
  // A merge reported without its write would lose the edit.
  if (sqlite3_changes(conn.handle()) != 1) {
    return Unexpected(
        SyncError::storage("entry " + std::to_string(target.seq) + " did not take the change"));
  }
  return Unit{};
}

Result<std::int64_t> insert(detail::Connection& conn, const std::string& user_id, OpKind op,
                            const std::string& id, const std::optional<std::string>& text,
                            const std::optional<std::string>& base_v) {
  auto stmt = conn.prepare(kInsert);
  if (!stmt) return Unexpected(std::move(stmt).error());
  if (auto done = stmt->bind(1, user_id); !done) return Unexpected(std::move(done).error());
  if (auto done = stmt->bind(2, to_stored(op)); !done) return Unexpected(std::move(done).error());
  if (auto done = stmt->bind(3, id); !done) return Unexpected(std::move(done).error());
  if (auto done = stmt->bind_or_null(4, text); !done) return Unexpected(std::move(done).error());
  if (auto done = stmt->bind_or_null(5, base_v); !done) return Unexpected(std::move(done).error());
  if (auto done = stmt->bind(6, now_millis()); !done) return Unexpected(std::move(done).error());
  if (auto done = stmt->step(); !done) return Unexpected(std::move(done).error());
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn.handle()));
}

// The schema, then the columns later versions added to files made before them.
Result<Unit> apply_schema(detail::Connection& conn) {
  if (auto made = conn.exec(detail::kSchema); !made) return made;
  if (auto upgraded = detail::upgrade_schema(conn); !upgraded) return upgraded;
  // A file SQLite opened read-only keeps working without a number: its
  // journal, if any, is then never taken for its own.
  if (conn.read_only()) return Unit{};
  return detail::stamp_identity(conn);
}

// Opens the file, applies the schema and checks that SQLite can read it.
Result<Unit> set_up(const detail::ConnectionConfig& config, const std::string& path) {
  auto probe = detail::Connection::open(config);
  if (!probe) return Unexpected(std::move(probe).error());
  if (auto schema = apply_schema(**probe); !schema) {
    return Unexpected(
        SyncError::storage("cannot set up the outbox in " + path + ": " + schema.error().detail(),
                           schema.error().code()));
  }
  return detail::check_integrity(**probe);
}

}  // namespace

// An entry more for `user_id` must stay within the outbox limit.
Result<Unit> check_room(detail::Connection& conn, const std::string& user_id) {
  auto stmt = conn.prepare(kCount);
  if (!stmt) return Unexpected(std::move(stmt).error());
  if (auto done = stmt->bind(1, user_id); !done) return Unexpected(std::move(done).error());
  auto row = stmt->step();
  if (!row) return Unexpected(std::move(row).error());
  if (*row && sqlite3_column_int64(stmt->get(), 0) >= OUTBOX_LIMIT) {
    return Unexpected(SyncError::queue_full(OUTBOX_LIMIT));
  }
  return Unit{};
}

SyncEngine::SyncEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SyncEngine::~SyncEngine() = default;

std::optional<std::string> SyncEngine::damaged_key() const { return impl_->box.damaged_key(); }

Result<std::shared_ptr<SyncEngine>> SyncEngine::connect_file(const std::string& path,
                                                             PoolOptions options) {
  // Each pooled connection would get a database of its own, and entries
  // would seem to vanish between calls.
  if (path.empty() || path == ":memory:") {
    return Unexpected(SyncError::storage("the outbox needs a file path, not \"" + path + "\""));
  }
  // Pooled connections open later, so a relative path is fixed against the
  // working directory of this call. It also keeps a name beginning with
  // "file:" a plain path: SQLite here would read it as a URI whose query
  // could switch the store to memory, read-only or no locking.
  std::error_code error;
  const std::string open_path = std::filesystem::absolute(path, error).string();
  if (error) {
    return Unexpected(SyncError::storage("cannot resolve " + path + ": " + error.message()));
  }
  detail::ConnectionConfig config{open_path, options.busy_timeout, options.statement_cache};
  if (auto made = detail::make_store_files_private(open_path); !made) {
    return Unexpected(std::move(made).error());
  }
  auto foreign_journal = detail::set_aside_foreign_journal(open_path);
  if (!foreign_journal) return Unexpected(std::move(foreign_journal).error());
  auto ready = set_up(config, path);
  // A damaged file would refuse every edit of the session: it is set aside
  // and what it still holds moves into a fresh one. A header SQLite calls an
  // unsupported format is damage too: this store only ever writes formats
  // SQLite reads, and refusing it would fail every start.
  std::optional<SalvageReport> salvaged;
  if (!ready &&
      (detail::is_damage(ready.error()) ||
       ((ready.error().code() & 0xff) == SQLITE_ERROR && detail::header_out_of_range(open_path)))) {
    auto report = detail::salvage_store(config, apply_schema);
    if (!report) return Unexpected(std::move(report).error());
    salvaged = std::move(*report);
    ready = set_up(config, path);
  }
  if (!ready) return Unexpected(std::move(ready).error());

  auto impl = std::make_unique<Impl>(std::move(config), options,
                                     detail::SecretBox::load_or_create(open_path + ".key"));
  auto engine = std::shared_ptr<SyncEngine>(new SyncEngine(std::move(impl)));
  engine->salvaged_ = std::move(salvaged);
  engine->foreign_journal_ = std::move(*foreign_journal);
  return engine;
}

Result<std::int64_t> SyncEngine::enqueue_op(const std::string& user_id, OpKind op,
                                            const std::string& id,
                                            const std::optional<nlohmann::json>& payload,
                                            const std::optional<std::string>& base_v) {
  // Serialised per user, so that one user's calls take effect in the order
  // they arrived.
  auto serial = impl_->user_locks.lock(user_id);
  std::optional<std::string> text;
  if (payload) {
    auto encoded = detail::encode_payload(*payload, impl_->box, user_id, id);
    if (!encoded) return Unexpected(std::move(encoded).error());
    text = std::move(*encoded);
  }
  // The lookup and its write form one transaction: an ack or a resolve cannot
  // remove the entry in between.
  return impl_->in_transaction(
      [&](detail::Connection& conn, detail::Transaction& tx) -> Result<std::int64_t> {
        if (op == OpKind::Upsert && text) {
          auto target = find_join_target(conn, user_id, id);
          if (!target) return Unexpected(std::move(target).error());
          if (*target) {
            if (auto done = join(conn, **target, *text, base_v); !done)
              return Unexpected(std::move(done).error());
            if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
            return (*target)->seq;
          }
        }
        if (auto done = check_room(conn, user_id); !done)
          return Unexpected(std::move(done).error());
        auto seq = insert(conn, user_id, op, id, text, base_v);
        if (!seq) return seq;
        if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
        return seq;
      });
}

Result<Unit> SyncEngine::Impl::run_for_seqs(const std::string& head,
                                            const std::optional<std::string_view>& leading,
                                            const std::vector<std::int64_t>& seqs) {
  return with_connection(
      detail::AccessGate::Mode::Write, [&](detail::Connection& conn) -> Result<Unit> {
        const std::size_t params = seqs.size() + (leading ? 1 : 0);
        const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
        if (params > static_cast<std::size_t>(limit)) {
          return Unexpected(SyncError::storage(
              "too many sequence numbers in one call: " + std::to_string(seqs.size()) +
              " (at most " + std::to_string(limit - (leading ? 1 : 0)) + ")"));
        }
        auto stmt = conn.prepare(head + "(" + marks(seqs.size()) + ")");
        if (!stmt) return Unexpected(std::move(stmt).error());
        int index = 1;
        if (leading) {
          if (auto done = stmt->bind(index++, *leading); !done)
            return Unexpected(std::move(done).error());
        }
        for (const std::int64_t seq : seqs) {
          if (auto done = stmt->bind(index++, seq); !done)
            return Unexpected(std::move(done).error());
        }
        if (auto done = stmt->step(); !done) return Unexpected(std::move(done).error());
        return Unit{};
      });
}

Result<Unit> SyncEngine::remove_ops(const std::vector<std::int64_t>& seqs) {
  if (seqs.empty()) return Unit{};
  return impl_->run_for_seqs("DELETE FROM pending_ops WHERE seq IN ", std::nullopt, seqs);
}

Result<Unit> SyncEngine::mark_status(const std::vector<std::int64_t>& seqs, OpStatus status) {
  if (seqs.empty()) return Unit{};
  return impl_->run_for_seqs("UPDATE pending_ops SET status = ? WHERE seq IN ", to_stored(status),
                             seqs);
}

}  // namespace vqr::sync
