#pragma once

// One mutex per key, alive only while someone holds or waits for it, so that
// work for one user is serialised without holding up the others.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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
    std::mutex mu;
    std::size_t users = 0;  // holders and waiters
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;
};

}  // namespace vqr::sync::detail
