/*
 * Calls a reply sink at most once per handle: send and the moves empty the handle through
 * std::exchange, and one destroyed while still holding its sink answers with a failure.
 */
#include <utility>

#include "vqr/desktop/reply.hpp"

namespace vqr::desktop {

ReplyHandle::ReplyHandle(ReplySink sink) : sink_(std::move(sink)) {}
ReplyHandle::ReplyHandle(ReplyHandle&& other) noexcept : sink_(std::exchange(other.sink_, {})) {}
ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  sink_ = std::exchange(other.sink_, {});
  return *this;
}
ReplyHandle::~ReplyHandle() {
  if (sink_) sink_(Reply::failure("no reply"));
}
void ReplyHandle::send(Reply reply) {
  if (auto sink = std::exchange(sink_, {})) sink(std::move(reply));
}

}  // namespace vqr::desktop
