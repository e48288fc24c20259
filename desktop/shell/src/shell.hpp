#pragma once

// The WebKitGTK shell: one window with one web view whose document comes from
// the private scheme, and the script-message channel to the host.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "origin.hpp"
#include "vqr/ipc/expected.hpp"
#include "vqr/ipc/plugin.hpp"
#include "vqr/shell/assets.hpp"
#include "vqr/shell/dispatch.hpp"

namespace vqr::shell {

struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 1280;
  int height = 800;
  int min_width = 1024;
  int min_height = 640;
};

// Test-build instrumentation. A build without the switch gets constants in
// place of the fields, so the code behind them is compiled out, not just off:
// release builds have neither.
struct Instrumentation {
#ifdef VQR_AUTOMATION
  bool automation = false;
#else
  static constexpr bool automation = false;
#endif
#ifdef VQR_BENCH_HOOKS
  bool bench_startup = false;
  int bench_hold_ms = 0;  // stay open this long after the first paint
  int bench_ipc = 0;      // round trips of a host command, 0: off
#else
  static constexpr bool bench_startup = false;
  static constexpr int bench_hold_ms = 0;
  static constexpr int bench_ipc = 0;
#endif
};

// The fixed configuration the shell runs with.
struct ShellContext {
  WindowSettings window;
  std::string policy;
  std::string application_name;
  std::string website_data_dir;  // local storage and the rest of the web view's data
  std::string website_cache_dir;
  std::string version;
  Instrumentation instrumentation;
};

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

// The window. Its signal handlers are disconnected when it is destroyed, so no
// late signal reaches a shell that is gone.
class Shell {
 public:
  Shell(ShellContext context, AssetTable assets, std::shared_ptr<Dispatcher> dispatcher,
        std::shared_ptr<ShellEvents> events);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // gtk_init, the web context, the scheme, the window. Fails with a display
  // text (no display, handler registration refused).
  Status<std::string> open();
  // Processes events until the window is closed; returns the exit status.
  int run();
  // Brings the window to the front, on the GTK thread; false when there is
  // no window (any more).
  bool present();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vqr::shell
