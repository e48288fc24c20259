#include "vqr/sync/engine.hpp"

#include <sqlite3.h>

#include <filesystem>

#include "access_gate.hpp"
#include "connection_pool.hpp"
#include "payload_codec.hpp"
#include "schema.hpp"
#include "secret_box.hpp"
#include "user_locks.hpp"

namespace vqr::sync {
namespace {

constexpr std::string_view kSelectNewestPending =
    "SELECT seq, user_id, op, id, payload_json, base_v, local_ts, retry, status FROM pending_ops "
    "WHERE user_id = ? AND status = 'pending' ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kMerge =
    "UPDATE pending_ops SET payload_json = ?, base_v = COALESCE(?, base_v), local_ts = ? "
    "WHERE seq = ?";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM pending_ops WHERE user_id = ?";
constexpr std::string_view kInsert =
    "INSERT INTO pending_ops (user_id, op, id, payload_json, base_v, local_ts, retry, status) "
    "VALUES (?, ?, ?, ?, ?, ?, 0, 'pending')";
constexpr std::string_view kSelectUser =
    "SELECT seq, user_id, op, id, payload_json, base_v, local_ts, retry, status FROM pending_ops "
    "WHERE user_id = ? ORDER BY seq ASC";

#define VQR_TRY(expr)                                 \
  do {                                                \
    if (auto vqr_try_ = (expr); !vqr_try_) {          \
      return Unexpected(std::move(vqr_try_).error()); \
    }                                                 \
  } while (false)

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

}  // namespace

struct SyncEngine::Impl {
  Impl(detail::ConnectionConfig config, PoolOptions options, detail::SecretBox secrets)
      : pool(std::move(config), options), box(std::move(secrets)) {}

  // Runs `sql` with `leading` bound first and then the numbers of `seqs`.
  Result<Unit> run_for_seqs(const std::string& head, const std::optional<std::string_view>& leading,
                            const std::vector<std::int64_t>& seqs);

  detail::ConnectionPool pool;
  detail::SecretBox box;
  detail::UserLocks user_locks;
  detail::AccessGate gate;
};

SyncEngine::SyncEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SyncEngine::~SyncEngine() = default;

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
  auto probe = detail::Connection::open(config);
  if (!probe) return Unexpected(std::move(probe).error());
  if (auto schema = (*probe)->exec(detail::kSchema); !schema) {
    return Unexpected(
        SyncError::storage("cannot set up the outbox in " + path + ": " + schema.error().detail()));
  }
  probe->reset();

  auto impl = std::make_unique<Impl>(std::move(config), options,
                                     detail::SecretBox::load_or_create(open_path + ".key"));
  return std::shared_ptr<SyncEngine>(new SyncEngine(std::move(impl)));
}

Result<std::int64_t> SyncEngine::enqueue_op(const std::string& user_id, OpKind op,
                                            const std::string& id,
                                            const std::optional<nlohmann::json>& payload,
                                            const std::optional<std::string>& base_v) {
  // Serialised per user so that the count below is exact and a merge sees the
  // entry written just before it.
  auto serial = impl_->user_locks.lock(user_id);
  auto lease = impl_->pool.acquire();
  if (!lease) return Unexpected(std::move(lease).error());
  detail::Connection& conn = **lease;

  if (op == OpKind::Upsert && payload) {
    std::optional<std::int64_t> merge_into;
    {
      detail::AccessGate::Pass pass(impl_->gate, detail::AccessGate::Mode::Read);
      auto stmt = conn.prepare(kSelectNewestPending);
      if (!stmt) return Unexpected(std::move(stmt).error());
      VQR_TRY(stmt->bind(1, user_id));
      auto row = stmt->step();
      if (!row) return Unexpected(std::move(row).error());
      if (*row) {
        auto newest = row_to_op(stmt->get());
        if (!newest) return Unexpected(std::move(newest).error());
        if (newest->op == OpKind::Upsert && newest->id == id) merge_into = newest->seq;
      }
    }
    if (merge_into) {
      auto text = detail::encode_payload(*payload, impl_->box, user_id, id);
      if (!text) return Unexpected(std::move(text).error());
      detail::AccessGate::Pass pass(impl_->gate, detail::AccessGate::Mode::Write);
      auto stmt = conn.prepare(kMerge);
      if (!stmt) return Unexpected(std::move(stmt).error());
      VQR_TRY(stmt->bind(1, *text));
      VQR_TRY(stmt->bind_or_null(2, base_v));
      VQR_TRY(stmt->bind(3, now_millis()));
      VQR_TRY(stmt->bind(4, *merge_into));
      VQR_TRY(stmt->step());
      return *merge_into;
    }
  }

  {
    detail::AccessGate::Pass pass(impl_->gate, detail::AccessGate::Mode::Read);
    auto stmt = conn.prepare(kCount);
    if (!stmt) return Unexpected(std::move(stmt).error());
    VQR_TRY(stmt->bind(1, user_id));
    auto row = stmt->step();
    if (!row) return Unexpected(std::move(row).error());
    if (*row && sqlite3_column_int64(stmt->get(), 0) >= OUTBOX_LIMIT) {
      return Unexpected(SyncError::queue_full(OUTBOX_LIMIT));
    }
  }

  std::optional<std::string> text;
  if (payload) {
    auto encoded = detail::encode_payload(*payload, impl_->box, user_id, id);
    if (!encoded) return Unexpected(std::move(encoded).error());
    text = std::move(*encoded);
  }
  detail::AccessGate::Pass pass(impl_->gate, detail::AccessGate::Mode::Write);
  auto stmt = conn.prepare(kInsert);
  if (!stmt) return Unexpected(std::move(stmt).error());
  VQR_TRY(stmt->bind(1, user_id));
  VQR_TRY(stmt->bind(2, to_stored(op)));
  VQR_TRY(stmt->bind(3, id));
  VQR_TRY(stmt->bind_or_null(4, text));
  VQR_TRY(stmt->bind_or_null(5, base_v));
  VQR_TRY(stmt->bind(6, now_millis()));
  VQR_TRY(stmt->step());
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn.handle()));
}

Result<std::vector<PendingOp>> SyncEngine::get_ops(const std::string& user_id) {
  auto lease = impl_->pool.acquire();
  if (!lease) return Unexpected(std::move(lease).error());
  detail::AccessGate::Pass pass(impl_->gate, detail::AccessGate::Mode::Read);
  auto stmt = (*lease)->prepare(kSelectUser);
  if (!stmt) return Unexpected(std::move(stmt).error());
  VQR_TRY(stmt->bind(1, user_id));
  std::vector<PendingOp> ops;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Unexpected(std::move(row).error());
    if (!*row) break;
    auto op = row_to_op(stmt->get());
    if (!op) return Unexpected(std::move(op).error());
    VQR_TRY(detail::restore_payload(*op, impl_->box));
    ops.push_back(std::move(*op));
  }
  return ops;
}

Result<Unit> SyncEngine::Impl::run_for_seqs(const std::string& head,
                                            const std::optional<std::string_view>& leading,
                                            const std::vector<std::int64_t>& seqs) {
  auto lease = pool.acquire();
  if (!lease) return Unexpected(std::move(lease).error());
  detail::Connection& conn = **lease;
  const std::size_t params = seqs.size() + (leading ? 1 : 0);
  const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  if (params > static_cast<std::size_t>(limit)) {
    return Unexpected(
        SyncError::storage("too many sequence numbers in one call: " + std::to_string(seqs.size()) +
                           " (at most " + std::to_string(limit - (leading ? 1 : 0)) + ")"));
  }
  detail::AccessGate::Pass pass(gate, detail::AccessGate::Mode::Write);
  auto stmt = conn.prepare(head + "(" + marks(seqs.size()) + ")");
  if (!stmt) return Unexpected(std::move(stmt).error());
  int index = 1;
  if (leading) VQR_TRY(stmt->bind(index++, *leading));
  for (const std::int64_t seq : seqs) VQR_TRY(stmt->bind(index++, seq));
  VQR_TRY(stmt->step());
  return Unit{};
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
