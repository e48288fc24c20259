#include "user_locks.hpp"

namespace vqr::sync::detail {

// The analysis skips constructors and destructors, so the guard only calls
// into UserLocks, where the lock discipline is checked.
UserLocks::Guard::Guard(UserLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {
  owner_->join(key_)->mu.lock();
}

UserLocks::Guard::~Guard() { owner_->leave(key_); }

UserLocks::Slot* UserLocks::join(const std::string& key) {
  base::MutexLock lock(mu_);
  auto& entry = slots_[key];
  if (!entry) entry = std::make_unique<Slot>();
  ++entry->users;
  return entry.get();
}

void UserLocks::leave(const std::string& key) {
  base::MutexLock lock(mu_);
  auto it = slots_.find(key);
  it->second->mu.unlock();
  if (--it->second->users == 0) slots_.erase(it);
}

std::size_t UserLocks::size() const {
  base::MutexLock lock(mu_);
  return slots_.size();
}

}  // namespace vqr::sync::detail
