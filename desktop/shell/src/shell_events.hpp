#pragma once

// Events from the host's services to the page.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "vqr/ipc/plugin.hpp"

namespace vqr::shell {

// Hands events to page-side channels. Channels are created by the page with
// `window.__VQR_SHELL__.channel(callback)`, which returns the numeric id the
// page passes as `onEvent`; emit() calls that callback with the message on
// the page's thread. Safe from any thread; events for a window that is gone
// are dropped.
class ShellEvents final : public ipc::EventSink {
 public:
  void emit(std::uint64_t channel_id, nlohmann::json message) override;
  void attach(void* web_view);  // WebKitWebView*, on the GTK thread

 private:
  void* view_ = nullptr;  // touched on the GTK thread only
};

}  // namespace vqr::shell
