#pragma once

// One reply per accepted command, enforced by a move-only handle.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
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

// Where a handler's fault at the boundary is told: one line of text. The
// default writes it to standard error; the host sends it to its log.
using FaultLog = void (*)(std::string_view text);

inline void fault_to_stderr(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

namespace detail {
inline std::atomic<FaultLog>& fault_log_slot() {
  static std::atomic<FaultLog> slot{&fault_to_stderr};
  return slot;
}
}  // namespace detail

// Replaces the fault log process-wide (nullptr: standard error again) and
// returns the one it replaced.
inline FaultLog set_fault_log(FaultLog log) {
  return detail::fault_log_slot().exchange(log ? log : &fault_to_stderr);
}

// Move-only. Exactly one reply leaves through it: a second send is a fault of
// the handler that made it; it is dropped, written to the fault log and, in a
// build with assertions, aborts the process so that tests cannot miss it. A
// handle destroyed (or assigned over) without a reply sends the failure
// kNoReplyText, so a caller is never left waiting. An exception thrown by the
// sink is swallowed, since nobody could be told about it.
class ReplyHandle {
 public:
  static constexpr const char* kNoReplyText = "内部错误：命令未作答";
  static constexpr std::string_view kSecondReplyText =
      "fault: a command was answered twice; the second reply is dropped";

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
    if (!sink_) return second_reply();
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

  static void second_reply() {
    detail::fault_log_slot().load()(kSecondReplyText);
#ifndef NDEBUG
    std::abort();
#endif
  }

  ReplySink sink_;
};

}  // namespace vqr::ipc
