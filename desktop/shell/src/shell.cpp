#include "shell.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <spdlog/logger.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "main_thread.hpp"
#include "page_scripts.hpp"
#include "probes.hpp"
#include "vqr/desktop/logging.hpp"

namespace vqr::shell {

namespace {

std::int64_t now_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Work posted for the GTK thread runs only there; should that ever fail,
// WebKit is left alone and the log says so.
void off_thread(const char* what) {
  desktop::logger_for("vqr_desktop::shell")->error("{} reached WebKit off the GTK thread", what);
}

bool is_local(const char* uri) {
  return uri && std::string_view(uri).starts_with("vqr://localhost/");
}

}  // namespace

struct Shell::Impl {
  ShellContext context;
  AssetTable assets;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<ShellEvents> events;
  std::shared_ptr<spdlog::logger> log = desktop::logger_for("vqr_desktop::shell");

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  int exit_code = 0;
  bool quitting = false;

  // Benchmark instrumentation (test builds).
  std::vector<std::int64_t> arrivals;
  bool painted = false;

  Impl(ShellContext c, AssetTable a, std::shared_ptr<Dispatcher> d, std::shared_ptr<ShellEvents> e)
      : context(std::move(c)), assets(a), dispatcher(std::move(d)), events(std::move(e)) {}

  void quit(int code) {
    if (quitting) return;
    quitting = true;
    exit_code = code;
    gtk_main_quit();
  }

  // --- private scheme ----------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const bool our_host = parsed && g_strcmp0(g_uri_get_host(parsed), kSchemeHost) == 0;
    if (parsed) g_uri_unref(parsed);
    auto served = our_host ? self->assets.serve(path ? path : "")
                           : Expected<ServedAsset, AssetError>(Unexpected(
                                 AssetError{AssetError::Kind::NotFound, path ? path : ""}));
    if (!served) {
      const std::string text = served.error().message();
      self->log->warn("{}", text);
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* bytes = new std::string(std::move(served->bytes));
    const gint64 size = static_cast<gint64>(bytes->size());
    GBytes* content = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(content);
    g_bytes_unref(content);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->document) {
      soup_message_headers_append(headers, "Content-Security-Policy", self->context.policy.c_str());
    }
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    probes::asset_served(served->key, static_cast<std::size_t>(size));
    g_object_unref(response);
    g_object_unref(stream);
  }

  // --- commands from the page --------------------------------------------

  static std::string property_string(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    if (jsc_value_is_string(v)) {
      char* s = jsc_value_to_string(v);
      out = s;
      g_free(s);
    }
    g_object_unref(v);
    return out;
  }

  // The page's string as it holds it: read through JSON text, so that a NUL
  // stays in the string and a lone surrogate makes it unreadable instead of
  // being replaced. nullopt when the property is no string or is not text.
  static std::optional<std::string> exact_string(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (jsc_value_is_string(v)) {
      char* json = jsc_value_to_json(v, 0);
      if (json) {
        auto parsed = nlohmann::json::parse(json, nullptr, false);
        if (parsed.is_string()) out = parsed.get<std::string>();
      }
      g_free(json);
    }
    g_object_unref(v);
    return out;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->context.instrumentation.bench_ipc > 0) {
      self->arrivals.push_back(now_ns(CLOCK_MONOTONIC));
    }
    const std::optional<std::string> command = exact_string(value, "cmd");
    std::string args = "{}";
    JSCValue* args_value = jsc_value_object_get_property(value, "args");
    if (jsc_value_is_object(args_value)) {
      char* json = jsc_value_to_json(args_value, 0);
      if (json) args = json;
      g_free(json);
    }
    g_object_unref(args_value);

    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    const desktop::CallOrigin origin{self->context.window.label, is_local(uri)};

    // JSC values belong to this thread: the answer travels as JSON text and
    // becomes a value here again.
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    desktop::ReplyHandle handle([reply, js](desktop::Reply r) {
      nlohmann::json wrapped = nlohmann::json::object();
      wrapped[r.ok ? "ok" : "err"] = std::move(r.value);
      std::string text = wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      main_thread::post([reply, js, text = std::move(text)] {
        if (!main_thread::is_current()) return off_thread("a reply");
        JSCValue* v = jsc_value_new_from_json(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    if (!command) {
      handle.reject(kBadCommandNameText);
      return TRUE;
    }
    self->dispatcher->dispatch(origin, *command, std::move(args), std::move(handle));
    return TRUE;
  }

  // The page's own performance marks, placed on the host's start-up timeline.
  static void report_page_marks([[maybe_unused]] JSCValue* message) {
#ifdef VQR_BENCH_HOOKS
    std::vector<probes::PageMark> marks;
    double time_origin = 0;
    auto parsed = nlohmann::json::parse(property_string(message, "marks"), nullptr, false);
    if (parsed.is_object()) {
      time_origin = parsed.value("timeOrigin", 0.0);
      for (const auto& m : parsed.value("marks", nlohmann::json::array())) {
        if (m.is_object()) marks.push_back({m.value("name", ""), m.value("startTime", 0.0)});
      }
    }
    probes::print_marks(time_origin, marks);
#endif
  }

  static void on_bench_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string event =
        property_string(webkit_javascript_result_get_js_value(result), "event");
    if (event == "painted" && !self->painted) {
      self->painted = true;
      probes::mark("first-paint");
      report_page_marks(webkit_javascript_result_get_js_value(result));
      std::printf("first_paint_realtime %lld ns\n", static_cast<long long>(now_ns(CLOCK_REALTIME)));
      std::fflush(stdout);
      if (self->context.instrumentation.bench_ipc > 0) {
        self->arrivals.clear();
        return;
      }
      const int hold = self->context.instrumentation.bench_hold_ms;
      g_timeout_add(
          static_cast<guint>(std::max(hold, 0)),
          [](gpointer d) -> gboolean {
            static_cast<Impl*>(d)->quit(0);
            return G_SOURCE_REMOVE;
          },
          self);
    } else if (event == "ipc-done") {
      // The first 200 calls warm up; each later interval between two arrivals
      // is one whole round trip, as the floor counts it.
      std::vector<double> rtt_us;
      for (std::size_t i = 201; i < self->arrivals.size(); ++i) {
        rtt_us.push_back(static_cast<double>(self->arrivals[i] - self->arrivals[i - 1]) / 1e3);
      }
      std::sort(rtt_us.begin(), rtt_us.end());
      auto pick = [&](double p) {
        return rtt_us.empty() ? -1.0
                              : rtt_us[std::min(rtt_us.size() - 1,
                                                static_cast<std::size_t>(p * rtt_us.size()))];
      };
      std::printf("ipc_messages %zu count\nipc_rtt_p50 %.3f us\nipc_rtt_p99 %.3f us\n",
                  rtt_us.size(), pick(0.5), pick(0.99));
      std::fflush(stdout);
      self->quit(0);
    }
  }

  // Only the embedded UI is shown in the window: links elsewhere do not
  // navigate it.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_local(uri) || g_strcmp0(uri, "about:blank") == 0)) {
      return FALSE;
    }
    static_cast<Impl*>(data)->log->warn("navigation to {} refused", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // --- automation (test builds) ------------------------------------------

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context.application_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }
};

// ---------------------------------------------------------------------------

void ShellEvents::attach(void* web_view) { view_ = web_view; }

void ShellEvents::emit(std::uint64_t channel_id, nlohmann::json message) {
  std::string script =
      "window.__VQR_SHELL__&&window.__VQR_SHELL__.__deliver(" + std::to_string(channel_id) + "," +
      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  main_thread::post([this, script = std::move(script)] {
    if (!main_thread::is_current()) return off_thread("an event");
    if (!view_) return;
    webkit_web_view_evaluate_javascript(static_cast<WebKitWebView*>(view_), script.c_str(), -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

Shell::Shell(ShellContext context, AssetTable assets, std::shared_ptr<Dispatcher> dispatcher,
             std::shared_ptr<ShellEvents> events)
    : impl_(std::make_unique<Impl>(std::move(context), assets, std::move(dispatcher),
                                   std::move(events))) {}

Shell::~Shell() {
  if (impl_->events) impl_->events->attach(nullptr);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

namespace {

GdkPixbuf* default_icon() {
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(icon, 0x1E1E22FFu);
  return icon;
}

}  // namespace

Status<std::string> Shell::open() {
  Impl& s = *impl_;
  if (!gtk_init_check(nullptr, nullptr)) {
    return Unexpected(std::string("failed to initialize GTK: cannot open display"));
  }
  probes::mark("gtk-initialised");
  main_thread::open();
  const Instrumentation& inst = s.context.instrumentation;

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", s.context.website_data_dir.c_str(), "base-cache-directory",
      s.context.website_cache_dir.c_str(), nullptr);
  s.web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(s.web_context, kScheme, &Impl::on_scheme_request, &s,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
#ifdef VQR_WEB_SANDBOX
  webkit_web_context_set_sandbox_enabled(s.web_context, TRUE);
#endif
  if (inst.automation) {
    webkit_web_context_set_automation_allowed(s.web_context, TRUE);
    g_signal_connect(s.web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                     &s);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "vqr",
                                                                              nullptr)) {
    g_object_unref(content);
    return Unexpected(std::string("cannot register the page's message handler"));
  }
  g_signal_connect(content, "script-message-with-reply-received::vqr",
                   G_CALLBACK(&Impl::on_message), &s);
  const char* local_only[] = {"vqr://localhost/*", nullptr};
  WebKitUserScript* page_interface =
      webkit_user_script_new(kPageInterface, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, local_only, nullptr);
  webkit_user_content_manager_add_script(content, page_interface);
  webkit_user_script_unref(page_interface);
  if (inst.bench_startup || inst.bench_ipc > 0) {
    webkit_user_content_manager_register_script_message_handler(content, "vqrbench");
    g_signal_connect(content, "script-message-received::vqrbench",
                     G_CALLBACK(&Impl::on_bench_message), &s);
    std::string script = kBenchScript;
    script.replace(script.find("%IPC%"), 5, std::to_string(inst.bench_ipc));
    WebKitUserScript* bench =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, local_only, nullptr);
    webkit_user_content_manager_add_script(content, bench);
    webkit_user_script_unref(bench);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, inst.automation);
  s.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context, "user-content-manager", content,
      "settings", settings, "is-controlled-by-automation", gboolean(inst.automation), nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &s);
  g_signal_connect(
      s.view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer d) {
        static_cast<Impl*>(d)->log->error("web process terminated (reason {})",
                                          static_cast<int>(reason));
      }),
      &s);
  g_signal_connect(s.view, "close",
                   G_CALLBACK(+[](WebKitWebView*, gpointer d) { static_cast<Impl*>(d)->quit(0); }),
                   &s);

  const WindowSettings& w = s.context.window;
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(s.window);
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, TRUE);
  GdkPixbuf* icon = default_icon();
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  gtk_widget_set_name(s.window, w.label.c_str());
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     static_cast<Impl*>(d)->quit(0);
                     return TRUE;
                   }),
                   &s);
  s.events->attach(s.view);
  gtk_widget_show_all(s.window);
  gtk_window_present(window);
  probes::mark("window-shown");
  if (inst.bench_startup) {
    g_signal_connect(s.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_COMMITTED) probes::mark("load-committed");
                       if (event == WEBKIT_LOAD_FINISHED) probes::mark("load-finished");
                     }),
                     nullptr);
  }
  probes::mark("page-requested");
  webkit_web_view_load_uri(s.view, kStartUrl);
  return Unit{};
}

int Shell::run() {
  probes::mark("main-loop-entered");
  gtk_main();
  // Replies and events that arrive from now on have no page to go to.
  main_thread::close();
  return impl_->exit_code;
}

}  // namespace vqr::shell
