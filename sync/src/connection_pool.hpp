#pragma once

// A small pool of connections to one store file.
//
// At most `max_connections` are open; none is kept open just because it is
// idle. A caller who finds none free waits in line: waiters are served in
// arrival order, and one who waits longer than `acquire_timeout` gets a
// Storage error. A background thread closes connections that have been idle
// for `idle_timeout` or have lived for `max_lifetime`; a connection past its
// lifetime is also closed instead of being handed out again. A reused
// connection is checked alive first and replaced when it is not.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "vqr/base/mutex.hpp"
#include "vqr/sync/engine.hpp"

namespace vqr::sync::detail {

class ConnectionPool;

// A connection on loan; it goes back to the pool when the lease ends.
class Lease {
 public:
  Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> conn_;
};

class ConnectionPool {
 public:
  ConnectionPool(ConnectionConfig config, PoolOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  Result<Lease> acquire() VQR_EXCLUDES(mu_);

  // For tests and diagnostics.
  std::size_t open_count() const;
  std::size_t idle_count() const;
  std::size_t waiting_count() const;

 private:
  using Clock = Connection::Clock;

  // Its fields are guarded by the pool's `mu_`.
  struct Waiter {
    base::CondVar cv;
    bool granted = false;
    std::unique_ptr<Connection> conn;  // empty with `granted`: open a new one
  };

  friend class Lease;
  void release(std::unique_ptr<Connection> conn) VQR_EXCLUDES(mu_);
  // Gives a free slot (and the connection in it, if any) to the first waiter;
  // without waiters, an open connection becomes idle and an empty slot closes.
  // True when the reaper must be woken, which the caller does once it has let
  // go of the lock.
  [[nodiscard]] bool hand_on(std::unique_ptr<Connection> conn) VQR_REQUIRES(mu_);
  bool expired(const Connection& conn, Clock::time_point now) const;
  Result<Lease> open_in_slot() VQR_EXCLUDES(mu_);
  void reap() VQR_EXCLUDES(mu_);

  const ConnectionConfig config_;
  const PoolOptions options_;

  mutable base::Mutex mu_;
  // Slots taken: idle, on loan or being opened.
  std::size_t open_ VQR_GUARDED_BY(mu_) = 0;
  // Most recently used last.
  std::vector<std::unique_ptr<Connection>> idle_ VQR_GUARDED_BY(mu_);
  std::deque<Waiter*> waiters_ VQR_GUARDED_BY(mu_);
  bool stopping_ VQR_GUARDED_BY(mu_) = false;
  // Asleep with no deadline: nothing idle.
  bool reaper_sleeping_ VQR_GUARDED_BY(mu_) = false;
  base::CondVar reaper_cv_;
  std::thread reaper_;
};

}  // namespace vqr::sync::detail
