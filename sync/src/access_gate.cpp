#include "access_gate.hpp"

namespace vqr::sync::detail {

AccessGate::Pass::Pass(AccessGate& gate, Mode mode) : gate_(gate), mode_(mode) {
  std::unique_lock lock(gate_.mu_);
  const std::uint64_t ticket = gate_.next_ticket_++;
  if (mode_ == Mode::Read) {
    // A reader enters on its turn and lets the next in line try at once.
    gate_.cv_.wait(lock, [&] { return gate_.serving_ == ticket; });
    ++gate_.readers_;
    ++gate_.serving_;
    lock.unlock();
    gate_.cv_.notify_all();
  } else {
    // A writer keeps its turn until it leaves, so nobody enters behind it.
    gate_.cv_.wait(lock, [&] { return gate_.serving_ == ticket && gate_.readers_ == 0; });
  }
}

AccessGate::Pass::~Pass() {
  {
    std::lock_guard lock(gate_.mu_);
    if (mode_ == Mode::Read) {
      --gate_.readers_;
    } else {
      ++gate_.serving_;
    }
  }
  gate_.cv_.notify_all();
}

}  // namespace vqr::sync::detail
