#pragma once

// The engine's private state, shared by the files that implement its
// operations.

#include "access_gate.hpp"
#include "connection_pool.hpp"
#include "secret_box.hpp"
#include "user_locks.hpp"
#include "vqr/sync/engine.hpp"

#define VQR_TRY(expr)                                 \
  do {                                                \
    if (auto vqr_try_ = (expr); !vqr_try_) {          \
      return Unexpected(std::move(vqr_try_).error()); \
    }                                                 \
  } while (false)

namespace vqr::sync {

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

}  // namespace vqr::sync
