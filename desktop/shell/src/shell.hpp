#pragma once

// The WebKitGTK shell: one window with one web view whose document comes from
// the private scheme, and the script-message channel to the host.

#include <memory>
#include <string>

#include "instrumentation.hpp"
#include "shell_events.hpp"
#include "vqr/base/expected.hpp"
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

// The fixed configuration the shell runs with.
struct ShellContext {
  WindowSettings window;
  std::string policy;
  // A JSON object the shell's documents find as window.__VQR_INSTALL__ (what
  // the host knows of its installation); empty: none.
  std::string install_settings;
  std::string application_name;
  std::string website_data_dir;  // local storage and the rest of the web view's data
  std::string website_cache_dir;
  std::string version;
  Instrumentation instrumentation;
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
