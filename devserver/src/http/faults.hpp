#pragma once

// Faults that tests switch on through the admin routes.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "vqr/base/mutex.hpp"

namespace vqr::devserver {

// A number of requests still to be hit by a fault; each use takes one.
class FaultCount {
 public:
  void set(std::int64_t n) { left_ = n; }
  bool take() {
    auto left = left_.load();
    while (left > 0) {
      if (left_.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
  }

 private:
  std::atomic<std::int64_t> left_{0};
};

// How the next commits are refused: the status and the envelope's error.
struct Refusal {
  int status;
  std::string error;
};

class Faults {
 public:
  void set_unavailable(bool on) { unavailable_ = on; }
  bool unavailable() const { return unavailable_; }

  // 503 for the next commits.
  FaultCount& failing_commits() { return failing_commits_; }
  // Commits processed and then left without a reply.
  FaultCount& dropped_commit_replies() { return dropped_commit_replies_; }
  // Field writes processed and then left without a reply.
  FaultCount& dropped_field_replies() { return dropped_field_replies_; }

  void refuse_next_commits(std::int64_t n, Refusal how) {
    base::MutexLock lock(mu_);
    refusals_left_ = n;
    refusal_ = std::move(how);
  }
  // Uses up one injected refusal when any is left.
  std::optional<Refusal> take_refusal() {
    base::MutexLock lock(mu_);
    if (refusals_left_ <= 0) return std::nullopt;
    --refusals_left_;
    return refusal_;
  }

 private:
  std::atomic<bool> unavailable_{false};
  FaultCount failing_commits_;
  FaultCount dropped_commit_replies_;
  FaultCount dropped_field_replies_;
  base::Mutex mu_;
  std::int64_t refusals_left_ VQR_GUARDED_BY(mu_) = 0;
  Refusal refusal_ VQR_GUARDED_BY(mu_){200, ""};
};

}  // namespace vqr::devserver
