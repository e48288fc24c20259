#pragma once

// One mutex per key, alive only while someone holds or waits for it, so that
// work for one user is serialised without holding up the others.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vqr/base/mutex.hpp"

namespace vqr::sync::detail {

class UserLocks {
 public:
  class Guard {
   public:
    Guard(UserLocks* owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    UserLocks* owner_;
    std::string key_;
  };

  // Blocks until no other Guard for `key` exists.
  Guard lock(const std::string& key) { return Guard(this, key); }

  std::size_t size() const;

 private:
  struct Slot {
    // Held for a Guard's whole life, from its constructor to its destructor,
    // which the analysis cannot follow, so it stays a plain mutex.
    std::mutex mu;
    std::size_t users = 0;  // holders and waiters; guarded by UserLocks::mu_
  };

  // The slot for `key`, counting the caller as one of its users.
  Slot* join(const std::string& key) VQR_EXCLUDES(mu_);
  // Unlocks the caller's slot and drops it once nobody uses it.
  void leave(const std::string& key) VQR_EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_ VQR_GUARDED_BY(mu_);
};

}  // namespace vqr::sync::detail
