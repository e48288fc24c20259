/*
 * Connects a test run to the window: a WebDriver session drives the view the shell already has,
 * and a bench run gets its start-up and round-trip figures printed. For a bench run,
 * install_bench() puts a script and its message handler on the content manager, watch() marks the
 * load steps, and on_bench_message() turns the page's reports into output and then ends the run
 * through quit_. For automation, watch() has to supply the view before a session asks for one. The
 * callbacks hold this object as a raw pointer, so it must outlive the signal connections and the
 * hold timer.
 */
#include "probes_hooks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "probes.hpp"
#ifdef VQR_BENCH_HOOKS
#include "bench_probe.js.hpp"
#endif

namespace vqr::shell {

namespace {

// A missing property or one of another type gives an empty string instead of a converted value, so
// a malformed message matches none of the event names.
[[maybe_unused]] std::string property_string(JSCValue* object, const char* name) {
  const GObjectPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  if (!jsc_value_is_string(v.get())) return {};
  const GCharPtr s(jsc_value_to_string(v.get()));
  return s ? std::string(s.get()) : std::string();
}

}  // namespace

ProbeHooks::ProbeHooks(Instrumentation inst, std::string application_name, std::string version,
                       std::function<void(int)> quit)
    : inst_(inst),
      application_name_(std::move(application_name)),
      version_(std::move(version)),
      quit_(std::move(quit)) {}

void ProbeHooks::install_automation(WebKitWebContext* context, SignalConnections& signals) {
  if (!inst_.automation) return;
  // Kept because a session starts later, and its own signal is connected only then; the
  // SignalConnections object must still exist at that point.
  signals_ = &signals;
  webkit_web_context_set_automation_allowed(context, TRUE);
  signals.connect(context, "automation-started", G_CALLBACK(&ProbeHooks::on_automation_started),
                  this);
}

void ProbeHooks::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer data) {
  auto* self = static_cast<ProbeHooks*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->application_name_.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Fields that do not parse keep their zero: "2.3" is reported as 2.3.0, and "2.3.1-test" as
  // 2.3.1.
  std::sscanf(self->version_.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  self->signals_->connect(session, "create-web-view", G_CALLBACK(&ProbeHooks::on_create_web_view),
                          self);
}

WebKitWebView* ProbeHooks::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<ProbeHooks*>(data)->view_;
}

void ProbeHooks::watch(WebKitWebView* view, [[maybe_unused]] SignalConnections& signals) {
  // Stored ahead of the bench check, because automation needs the view in runs without start-up
  // timing too.
  view_ = view;
#ifdef VQR_BENCH_HOOKS
  if (!inst_.bench_startup) return;
  signals.connect(view, "load-changed",
                  G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                    if (event == WEBKIT_LOAD_COMMITTED) probes::mark("load-committed");
                    if (event == WEBKIT_LOAD_FINISHED) probes::mark("load-finished");
                  }),
                  nullptr);
#endif
}

void ProbeHooks::install_bench([[maybe_unused]] WebKitUserContentManager* content,
                               [[maybe_unused]] SignalConnections& signals) {
#ifdef VQR_BENCH_HOOKS
  if (!inst_.bench_startup && inst_.bench_ipc <= 0) return;
  probes::time_commands(inst_.bench_ipc > 0);
  webkit_user_content_manager_register_script_message_handler(content, "vqrbench");
  signals.connect(content, "script-message-received::vqrbench",
                  G_CALLBACK(&ProbeHooks::on_bench_message), this);
  std::string script(kBenchProbeJs);
  // The search resumes at the start of the inserted number; digits hold no percent sign, so the
  // loop moves on and ends. With bench_ipc at 1000, each five-character marker becomes 1000.
  for (auto at = script.find("%IPC%"); at != std::string::npos; at = script.find("%IPC%", at)) {
    script.replace(at, 5, std::to_string(inst_.bench_ipc));
  }
  const char* local_only[] = {"vqr://localhost/*", nullptr};
  WebKitUserScript* bench =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, local_only, nullptr);
  webkit_user_content_manager_add_script(content, bench);
  webkit_user_script_unref(bench);
#endif
}

void ProbeHooks::on_bench_message([[maybe_unused]] WebKitUserContentManager*,
                                  [[maybe_unused]] WebKitJavascriptResult* result,
                                  [[maybe_unused]] gpointer data) {
#ifdef VQR_BENCH_HOOKS
  auto* self = static_cast<ProbeHooks*>(data);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  const std::string event = property_string(message, "event");
  // Only the first report counts: the script runs again in each new document, and a reload must
  // not print a second set of figures or start another timer.
  if (event == "painted" && !self->painted_) {
    self->painted_ = true;
    probes::mark("first-paint");
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::printf("first_paint_realtime %lld ns\n",
                static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec);
    std::fflush(stdout);
    std::vector<probes::PageMark> marks;
    // Parsing with exceptions off turns bad text into a discarded value, which is no object; the
    // host's own marks are then still printed, without any from the page.
    auto parsed = nlohmann::json::parse(property_string(message, "marks"), nullptr, false);
    const double time_origin = parsed.is_object() ? parsed.value("timeOrigin", 0.0) : 0.0;
    if (parsed.is_object()) {
      for (const auto& m : parsed.value("marks", nlohmann::json::array())) {
        if (m.is_object()) marks.push_back({m.value("name", ""), m.value("startTime", 0.0)});
      }
    }
    probes::print_marks(time_origin, marks);
    if (self->inst_.bench_ipc > 0) {
      // Switching timing on again empties the list, so commands sent during start-up do not use up
      // the warm-up rounds. The run then stays open until "ipc-done" arrives.
      probes::time_commands(true);
      return;
    }
    // A negative hold counts as zero, since the cast to unsigned would otherwise make it a very
    // long wait.
    g_timeout_add(
        static_cast<guint>(std::max(self->inst_.bench_hold_ms, 0)),
        [](gpointer d) -> gboolean {
          static_cast<ProbeHooks*>(d)->quit_(0);
          return G_SOURCE_REMOVE;
        },
        self);
  } else if (event == "ipc-done") {
    probes::report_round_trips();
    self->quit_(0);
  }
#endif
}

}  // namespace vqr::shell
