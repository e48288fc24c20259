#include "vqr/desktop/reply.hpp"

#include <utility>

namespace vqr::desktop {

namespace {

void deliver(ReplySink& sink, Reply reply) noexcept {
  try {
    sink(std::move(reply));
  } catch (...) {
    // The reply had nowhere else to go.
  }
}

}  // namespace

ReplyHandle::ReplyHandle(ReplySink sink) : sink_(std::move(sink)) {}

ReplyHandle::ReplyHandle(ReplyHandle&& other) noexcept
    : sink_(std::exchange(other.sink_, nullptr)) {}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    if (sink_) deliver(sink_, Reply::failure(kNoReplyText));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (sink_) deliver(sink_, Reply::failure(kNoReplyText));
}

void ReplyHandle::send(Reply reply) {
  if (!sink_) return;
  ReplySink sink = std::exchange(sink_, nullptr);
  deliver(sink, std::move(reply));
}

}  // namespace vqr::desktop
