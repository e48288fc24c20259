#pragma once

// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis understands (see thread_annotations.hpp).

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vqr/base/thread_annotations.hpp"

namespace vqr::base {

class VQR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VQR_ACQUIRE() { mu_.lock(); }
  void unlock() VQR_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds the mutex for its scope. It may be unlocked and locked again inside
// the scope; the destructor releases it only when held.
class VQR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VQR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VQR_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() VQR_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() VQR_RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits take the mutex itself, held by the caller, so that the analysis
// checks the fields a wait loop reads. Write waits as loops over the
// condition (`while (!ready) cv.wait(mu);`): a predicate lambda is checked
// as a function of its own that holds no lock.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mu) VQR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  template <class Clock, class Duration>
  std::cv_status wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      VQR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status;
  }

  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout)
      VQR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_for(lock, timeout);
    lock.release();
    return status;
  }

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vqr::base
