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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection.hpp"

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

  Result<Lease> acquire();

  // For tests and diagnostics.
  std::size_t open_count() const;
  std::size_t idle_count() const;
  std::size_t waiting_count() const;

 private:
  using Clock = Connection::Clock;

  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
    std::unique_ptr<Connection> conn;  // empty with `granted`: open a new one
  };

  friend class Lease;
  void release(std::unique_ptr<Connection> conn);
  // Gives a free slot (and the connection in it, if any) to the first waiter;
  // without waiters, an open connection becomes idle and an empty slot closes.
  void hand_on(std::unique_ptr<Connection> conn, std::unique_lock<std::mutex>& lock);
  bool expired(const Connection& conn, Clock::time_point now) const;
  Result<Lease> open_in_slot();
  void reap();

  const ConnectionConfig config_;
  const PoolOptions options_;

  mutable std::mutex mu_;
  std::size_t open_ = 0;                           // slots taken: idle, on loan or being opened
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  std::deque<Waiter*> waiters_;
  bool stopping_ = false;
  bool reaper_sleeping_ = false;  // asleep with no deadline: nothing idle
  std::condition_variable reaper_cv_;
  std::thread reaper_;
};

}  // namespace vqr::sync::detail
