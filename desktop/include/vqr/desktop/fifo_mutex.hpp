#pragma once

// A mutex over a value that hands the lock out in arrival order.

#include <cstdint>
#include <utility>

#include "vqr/base/mutex.hpp"

namespace vqr::desktop {

// Waiters are served strictly first come, first served (a ticket lock), so a
// command that arrives while another holds the lock cannot be overtaken by a
// later one. Waiting blocks the calling worker thread; the task pool is sized
// for that. The value is reachable only through a Guard.
template <class T>
class FifoMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases the lock early; the guard is then empty.
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
    }

   private:
    friend class FifoMutex;
    explicit Guard(FifoMutex* owner) : owner_(owner) {}
    FifoMutex* owner_;
  };

  FifoMutex() = default;
  explicit FifoMutex(T value) : value_(std::move(value)) {}
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Callers waiting for the lock right now, the holder not counted.
  std::uint64_t waiting() {
    base::MutexLock lk(mu_);
    const std::uint64_t queued = next_ticket_ - serving_;  // includes the holder
    return queued == 0 ? 0 : queued - 1;
  }

  Guard lock() {
    base::MutexLock lk(mu_);
    const std::uint64_t ticket = next_ticket_++;
    while (serving_ != ticket) turn_.wait(mu_);
    return Guard(this);
  }

 private:
  void release() {
    {
      base::MutexLock lk(mu_);
      ++serving_;
    }
    turn_.notify_all();
  }

  base::Mutex mu_;
  base::CondVar turn_;
  std::uint64_t next_ticket_ VQR_GUARDED_BY(mu_) = 0;
  std::uint64_t serving_ VQR_GUARDED_BY(mu_) = 0;
  T value_{};
};

}  // namespace vqr::desktop
