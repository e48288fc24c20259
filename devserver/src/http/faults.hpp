#pragma once

// Faults that tests switch on through the admin routes.

#include <atomic>
#include <cstdint>

namespace vqr::devserver {

class Faults {
 public:
  void set_unavailable(bool on) { unavailable_ = on; }
  bool unavailable() const { return unavailable_; }

  void fail_next_commits(std::int64_t n) { failing_commits_ = n; }
  // Uses up one injected commit failure when any is left.
  bool take_commit_failure() {
    auto left = failing_commits_.load();
    while (left > 0) {
      if (failing_commits_.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
  }

 private:
  std::atomic<bool> unavailable_{false};
  std::atomic<std::int64_t> failing_commits_{0};
};

}  // namespace vqr::devserver
