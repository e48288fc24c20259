#include "user_locks.hpp"

namespace vqr::sync::detail {

UserLocks::Guard::Guard(UserLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {
  Slot* slot = nullptr;
  {
    std::lock_guard lock(owner_->mu_);
    auto& entry = owner_->slots_[key_];
    if (!entry) entry = std::make_unique<Slot>();
    ++entry->users;
    slot = entry.get();
  }
  slot->mu.lock();
}

UserLocks::Guard::~Guard() {
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->slots_.find(key_);
  it->second->mu.unlock();
  if (--it->second->users == 0) owner_->slots_.erase(it);
}

std::size_t UserLocks::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace vqr::sync::detail
