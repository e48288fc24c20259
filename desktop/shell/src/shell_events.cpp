/*
 * Turns each event into a script call and runs it in a task posted to the main thread, where the
 * view is read.
 */
#include "shell_events.hpp"

#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "main_thread.hpp"

namespace vqr::shell {

void ShellEvents::attach(void* web_view) { view_ = web_view; }

void ShellEvents::emit(std::uint64_t channel_id, nlohmann::json message) {
  // Invalid UTF-8 becomes U+FFFD, because a strict dump would throw.
  std::string script =
      "window.__VQR_SHELL__&&window.__VQR_SHELL__.__deliver(" + std::to_string(channel_id) + "," +
      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  main_thread::post_checked("an event", [this, script = std::move(script)] {
    // Checked when the task runs: the view may go while it is queued.
    if (!view_) return;
    webkit_web_view_evaluate_javascript(static_cast<WebKitWebView*>(view_), script.c_str(), -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace vqr::shell
