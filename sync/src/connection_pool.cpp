/*
 * Lends connections up to a fixed number and makes further callers wait in arrival order. A Lease
 * returns its connection through release, and hand_on passes it to the first waiter before letting
 * it go idle. A background thread closes idle connections that have passed their idle time or
 * lifetime. The mutex guards the lists and the slot count, while opening and testing connections
 * happen outside it.
 */
#include "connection_pool.hpp"

#include <algorithm>

namespace vqr::sync::detail {

Lease::~Lease() {
  if (conn_) pool_->release(std::move(conn_));
}

ConnectionPool::ConnectionPool(ConnectionConfig config, PoolOptions options)
    : config_(std::move(config)), options_(options) {
  if (options_.max_connections > 0) reaper_ = std::thread([this] { reap(); });
}

ConnectionPool::~ConnectionPool() {
  {
    // Setting the flag under the mutex keeps the reaper from missing the wake-up between its check
    // and its wait.
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  reaper_cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

bool ConnectionPool::expired(const Connection& conn, Clock::time_point now) const {
  return now - conn.created_at() >= options_.max_lifetime ||
         now - conn.last_used() >= options_.idle_timeout;
}

Result<Lease> ConnectionPool::acquire() {
  std::unique_ptr<Connection> conn;
  {
    base::MutexLock lock(mu_);
    // A newcomer takes nothing while others wait, which keeps arrival order. The most recently
    // returned connection is taken first, so the rest can age out.
    if (waiters_.empty() && !idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (waiters_.empty() && open_ < static_cast<std::size_t>(options_.max_connections)) {
      // The slot is counted before the lock is dropped, so callers opening at the same time cannot
      // exceed the maximum.
      ++open_;
    } else {
      Waiter waiter;
      // The waiter lives on this stack, so its pointer must leave the queue before the function
      // returns: hand_on pops it on a grant, and the timeout path erases it.
      waiters_.push_back(&waiter);
      const auto deadline = Clock::now() + options_.acquire_timeout;
      while (!waiter.granted) {
        // A grant that arrives just as the deadline passes is still taken; otherwise its slot
        // would be lost.
        if (waiter.cv.wait_until(mu_, deadline) == std::cv_status::timeout && !waiter.granted) {
          waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
          return Unexpected(SyncError::storage("no free database connection within " +
                                               std::to_string(options_.acquire_timeout.count()) +
                                               " ms"));
        }
      }
      conn = std::move(waiter.conn);
    }
  }
  // A granted waiter may get no connection, only the right to open one. An expired or dead
  // connection is closed but its slot is kept, so both cases go on to open_in_slot without
  // changing the count.
  if (conn) {
    if (!expired(*conn, Clock::now()) && conn->alive()) return Lease(this, std::move(conn));
    conn.reset();
  }
  return open_in_slot();
}

Result<Lease> ConnectionPool::open_in_slot() {
  auto opened = Connection::open(config_);
  if (!opened) {
    bool wake_reaper = false;
    {
      base::MutexLock lock(mu_);
      // The slot was already counted, so a failed open passes it to the next waiter or gives it
      // up.
      wake_reaper = hand_on(nullptr);
    }
    if (wake_reaper) reaper_cv_.notify_one();
    return Unexpected(std::move(opened).error());
  }
  return Lease(this, std::move(*opened));
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
  const auto now = Clock::now();
  // A connection left inside a transaction would hand its half-done work to
  // the next user, so it is closed (which rolls the work back) instead. One
  // opened read-only would go on refusing writes after the file or folder
  // became writable again.
  if (now - conn->created_at() >= options_.max_lifetime || conn->in_transaction() ||
      conn->read_only()) {
    conn.reset();
  } else {
    conn->touch(now);
  }
  bool wake_reaper = false;
  {
    base::MutexLock lock(mu_);
    wake_reaper = hand_on(std::move(conn));
  }
  if (wake_reaper) reaper_cv_.notify_one();
}

// Call with the mutex held; true means the caller should wake the reaper after unlocking. A null
// connection stands for a bare slot. With 4 slots open, handing on null leaves the count at 4 if
// someone waits, since the waiter inherits the slot, and lowers it to 3 if nobody does.
bool ConnectionPool::hand_on(std::unique_ptr<Connection> conn) {
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->conn = std::move(conn);
    next->granted = true;
    next->cv.notify_one();
    return false;
  }
  if (!conn) {
    --open_;
    return false;
  }
  idle_.push_back(std::move(conn));
  if (!reaper_sleeping_) return false;
  reaper_sleeping_ = false;
  return true;
}

void ConnectionPool::reap() {
  base::MutexLock lock(mu_);
  while (!stopping_) {
    if (idle_.empty()) {
      // With nothing idle there is no deadline to wait for, so the reaper sleeps until hand_on
      // clears this flag or the pool stops.
      reaper_sleeping_ = true;
      while (!stopping_ && reaper_sleeping_) reaper_cv_.wait(mu_);
      continue;
    }
    auto deadline = Clock::time_point::max();
    for (const auto& conn : idle_) {
      // The earlier limit counts. With the default options, a connection created 25 minutes ago
      // and used just now is due in 5 minutes by lifetime, not in 10 by idle time.
      deadline = std::min({deadline, conn->last_used() + options_.idle_timeout,
                           conn->created_at() + options_.max_lifetime});
    }
    reaper_cv_.wait_until(mu_, deadline);
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> closing;
    for (auto& conn : idle_) {
      // Expiry is tested again because the wait can end early. Moving a connection out leaves a
      // null entry, which the erase below removes.
      if (expired(*conn, now)) closing.push_back(std::move(conn));
    }
    std::erase(idle_, nullptr);
    open_ -= closing.size();
    // Closing happens without the lock, so a slow close does not hold up callers.
    lock.unlock();
    closing.clear();
    lock.lock();
  }
}

std::size_t ConnectionPool::open_count() const {
  base::MutexLock lock(mu_);
  return open_;
}

std::size_t ConnectionPool::idle_count() const {
  base::MutexLock lock(mu_);
  return idle_.size();
}

std::size_t ConnectionPool::waiting_count() const {
  base::MutexLock lock(mu_);
  return waiters_.size();
}

}  // namespace vqr::sync::detail
