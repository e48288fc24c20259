#pragma once

// The page's way to the host: commands arrive as script messages with a reply,
// each one string of JSON text, and go to the dispatcher; each gets exactly one
// answer, also JSON text, delivered on the GTK thread whichever thread
// produced it. WebKit offers the message handler to
// every frame and does not say which one posted, so a message counts only when
// it carries the key of the page interface injected into the top frame of the
// shell's own documents; the others are refused with kNotMainFrameText.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "gobject_ptr.hpp"
#include "vqr/base/expected.hpp"
#include "vqr/shell/dispatch.hpp"

namespace vqr::shell {

inline constexpr const char* kNotMainFrameText =
    "Command refused: it did not come from the workbench's own page";

class PageChannel {
 public:
  PageChannel(std::string window_label, std::shared_ptr<Dispatcher> dispatcher);

  // Registers the "vqr" handler on `content` and injects the page interface
  // (window.__VQR_SHELL__) into the shell's own documents, and with it
  // `install_settings`, a JSON object, as window.__VQR_INSTALL__ when not
  // empty. Fails with a display text when WebKit refuses the handler.
  Status<std::string> install(WebKitUserContentManager* content, SignalConnections& signals,
                              const std::string& install_settings);

  // The view whose document decides whether a call comes from local content.
  void attach(WebKitWebView* view) { view_ = view; }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);

  std::string window_label_;
  std::shared_ptr<Dispatcher> dispatcher_;
  // Random per process; only the page interface in the top frame of our own
  // documents knows it.
  const std::string frame_key_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace vqr::shell
