#pragma once

// Test-build hooks of the window: the start-up and round-trip reports
// bench/shell reads (VQR_BENCH_HOOKS), and WebDriver automation
// (VQR_AUTOMATION). A build with neither switch gets an empty class, so
// release code holds none of them.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "gobject_ptr.hpp"
#include "instrumentation.hpp"

namespace vqr::shell {

#if defined(VQR_AUTOMATION) || defined(VQR_BENCH_HOOKS)

class ProbeHooks {
 public:
  ProbeHooks(Instrumentation inst, std::string application_name, std::string version,
             std::function<void(int)> quit);

  // Allows automation on the context when the run asked for it.
  void install_automation(WebKitWebContext* context, SignalConnections& signals);
  // The bench page script and its message handler, when the run asked for them.
  void install_bench(WebKitUserContentManager* content, SignalConnections& signals);
  // The view automation sessions drive, and the load marks of a bench run.
  void watch(WebKitWebView* view, SignalConnections& signals);

 private:
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);
  static void on_bench_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer data);

  Instrumentation inst_;
  std::string application_name_;
  std::string version_;
  std::function<void(int)> quit_;
  WebKitWebView* view_ = nullptr;
  SignalConnections* signals_ = nullptr;
  bool painted_ = false;
};

#else

class ProbeHooks {
 public:
  ProbeHooks(Instrumentation, std::string, std::string, std::function<void(int)>) {}
  void install_automation(WebKitWebContext*, SignalConnections&) {}
  void install_bench(WebKitUserContentManager*, SignalConnections&) {}
  void watch(WebKitWebView*, SignalConnections&) {}
};

#endif

}  // namespace vqr::shell
