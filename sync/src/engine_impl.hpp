#pragma once

// The engine's private state, shared by the files that implement its
// operations.

#include <type_traits>

#include "access_gate.hpp"
#include "connection_pool.hpp"
#include "secret_box.hpp"
#include "transaction.hpp"
#include "user_locks.hpp"
#include "vqr/sync/engine.hpp"

namespace vqr::sync {

struct SyncEngine::Impl {
  Impl(detail::ConnectionConfig config, PoolOptions options, detail::SecretBox secrets)
      : pool(std::move(config), options), box(std::move(secrets)) {}

  // Runs `work(conn)` on a pooled connection once the gate has let it in as
  // `mode`. The gate is left before the connection goes back to the pool.
  template <class Work>
  auto with_connection(detail::AccessGate::Mode mode, Work&& work)
      -> std::invoke_result_t<Work&, detail::Connection&> {
    auto lease = pool.acquire();
    if (!lease) return Unexpected(std::move(lease).error());
    detail::AccessGate::Pass pass(gate, mode);
    return work(**lease);
  }

  // Runs `work(conn, tx)` as a writer inside a transaction, which is rolled
  // back unless `work` commits it.
  template <class Work>
  auto in_transaction(Work&& work)
      -> std::invoke_result_t<Work&, detail::Connection&, detail::Transaction&> {
    using Out = std::invoke_result_t<Work&, detail::Connection&, detail::Transaction&>;
    return with_connection(detail::AccessGate::Mode::Write, [&](detail::Connection& conn) -> Out {
      auto tx = detail::Transaction::begin(conn);
      if (!tx) return Unexpected(std::move(tx).error());
      return work(conn, *tx);
    });
  }

  // Runs `sql` with `leading` bound first and then the numbers of `seqs`.
  Result<Unit> run_for_seqs(const std::string& head, const std::optional<std::string_view>& leading,
                            const std::vector<std::int64_t>& seqs);

  detail::ConnectionPool pool;
  detail::SecretBox box;
  detail::UserLocks user_locks;
  detail::AccessGate gate;
};

// Fails with a full queue when `user_id` already has the outbox's limit of
// entries; new entries and edits that cannot join check it first.
Result<Unit> check_room(detail::Connection& conn, const std::string& user_id);

}  // namespace vqr::sync
