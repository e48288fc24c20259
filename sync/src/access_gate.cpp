#include "access_gate.hpp"

namespace vqr::sync::detail {

// The analysis skips constructors and destructors, so the pass only calls
// into the gate, where the lock discipline is checked.
AccessGate::Pass::Pass(AccessGate& gate, Mode mode) : gate_(gate), mode_(mode) {
  gate_.enter(mode_);
}

AccessGate::Pass::~Pass() { gate_.leave(mode_); }

void AccessGate::enter(Mode mode) {
  base::MutexLock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  if (mode == Mode::Read) {
    // A reader enters on its turn and lets the next in line try at once.
    while (serving_ != ticket) cv_.wait(mu_);
    ++readers_;
    ++serving_;
    lock.unlock();
    cv_.notify_all();
  } else {
    // A writer keeps its turn until it leaves, so nobody enters behind it.
    while (serving_ != ticket || readers_ != 0) cv_.wait(mu_);
  }
}

void AccessGate::leave(Mode mode) {
  {
    base::MutexLock lock(mu_);
    if (mode == Mode::Read) {
      --readers_;
    } else {
      ++serving_;
    }
  }
  cv_.notify_all();
}

}  // namespace vqr::sync::detail
