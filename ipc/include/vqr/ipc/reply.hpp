#pragma once

// One reply per accepted command, enforced by a move-only handle.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace vqr::ipc {

// What a command answers: a JSON value on success, or the failure's display text.
struct Reply {
  bool ok = true;
  nlohmann::json value;  // on failure: a JSON string holding the display text

  static Reply success(nlohmann::json value) { return {true, std::move(value)}; }
  static Reply failure(std::string text) { return {false, nlohmann::json(std::move(text))}; }
};

// Delivers a reply to whoever made the call. The sink may be called from any
// thread; the shell's sink hands the reply to the GTK main loop, the headless
// harness writes a line.
using ReplySink = std::function<void(Reply)>;

// Move-only. Exactly one reply leaves through it: a second send is ignored; a
// handle destroyed (or assigned over) without a reply sends the failure
// kNoReplyText, so a caller is never left waiting. An exception thrown by the
// sink is swallowed, since nobody could be told about it.
class ReplyHandle {
 public:
  static constexpr const char* kNoReplyText = "内部错误：命令未作答";

  explicit ReplyHandle(ReplySink sink) : sink_(std::move(sink)) {}
  ReplyHandle(ReplyHandle&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  ReplyHandle& operator=(ReplyHandle&& other) noexcept {
    if (this != &other) {
      if (sink_) deliver(sink_, Reply::failure(kNoReplyText));
      sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
  }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle() {
    if (sink_) deliver(sink_, Reply::failure(kNoReplyText));
  }

  void send(Reply reply) {
    if (!sink_) return;
    ReplySink sink = std::exchange(sink_, nullptr);
    deliver(sink, std::move(reply));
  }
  void resolve(nlohmann::json value) { send(Reply::success(std::move(value))); }
  void reject(std::string text) { send(Reply::failure(std::move(text))); }
  bool replied() const { return !sink_; }

 private:
  static void deliver(ReplySink& sink, Reply reply) noexcept {
    try {
      sink(std::move(reply));
    } catch (...) {
      // The reply had nowhere else to go.
    }
  }

  ReplySink sink_;
};

}  // namespace vqr::ipc
