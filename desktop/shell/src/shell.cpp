#include "shell.hpp"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <spdlog/logger.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "gobject_ptr.hpp"
#include "main_thread.hpp"
#include "origin.hpp"
#include "page_channel.hpp"
#include "probes.hpp"
#include "probes_hooks.hpp"
#include "scheme_handler.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/shell/font_aliases.hpp"

namespace vqr::shell {

struct Shell::Impl {
  ShellContext context;
  std::shared_ptr<ShellEvents> events;
  std::shared_ptr<spdlog::logger> log = desktop::logger_for("vqr_desktop::shell");
  // Declared before web_context, so that even by default destruction order the context goes first,
  // as install() requires.
  SchemeHandler scheme;
  PageChannel channel;
  ProbeHooks probes;

  GObjectPtr<WebKitWebContext> web_context;
  GtkWidget* window = nullptr;
  // Borrowed: the window's container owns the view, so this pointer is good only until the window
  // is destroyed.
  WebKitWebView* view = nullptr;
  SignalConnections signals;
  int exit_code = 0;
  bool quitting = false;

  // Members initialise in declaration order, so `context` is already filled when scheme, channel
  // and probes read it. The parameter `c` has been moved from by then.
  Impl(ShellContext c, AssetTable a, std::shared_ptr<Dispatcher> d, std::shared_ptr<ShellEvents> e)
      : context(std::move(c)),
        events(std::move(e)),
        scheme(std::move(a), context.policy),
        channel(context.window.label, std::move(d)),
        probes(context.instrumentation, context.application_name, context.version,
               [this](int code) { quit(code); }) {}

  // Closing the window, a close from the page and the probes' callback all end here. The first
  // call fixes the exit code and later ones are ignored.
  void quit(int code) {
    if (quitting) return;
    quitting = true;
    exit_code = code;
    gtk_main_quit();
  }

  // Only the embedded UI is shown in the window: links elsewhere do not
  // navigate it.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    // FALSE leaves the decision to WebKit's default handling, so response decisions pass through
    // untouched.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    // The cast holds only for the two types let through above; a response decision is a different
    // class.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only plain navigations can pass. A request for a new window is refused even when its URI is
    // local.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_local(uri) || g_strcmp0(uri, "about:blank") == 0)) {
      return FALSE;
    }
    // The page chose the URI: its query or user information may hold a
    // credential, so the log names only where it led.
    static_cast<Impl*>(data)->log->warn("navigation to {} refused",
                                        desktop::loggable_uri(uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    static_cast<Impl*>(data)->log->error("web process terminated (reason {})",
                                         static_cast<int>(reason));
  }

  static void on_close(WebKitWebView*, gpointer data) { static_cast<Impl*>(data)->quit(0); }

  // TRUE stops GTK from destroying the window itself, so `window` and `view` stay valid until the
  // Shell destructor runs.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->quit(0);
    return TRUE;
  }

  Status<std::string> open();
  void build_window();
};

namespace {

// The installed icon, as the desktop entry names it; a build that runs from
// its tree finds none and keeps a plain square in the window colour.
constexpr const char* kIconName = "vqr-desktop";

GdkPixbuf* fallback_icon() {
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(icon, 0x1E1E22FFu);
  return icon;
}

// Screen readers announce the application by its accessible root's name,
// which GTK takes from the program name each time it is asked and offers no
// way to set. The program name itself must stay the executable's: the
// window's WM_CLASS, which the desktop entry matches, is made from it. So the
// root's class answers with the product's name instead; the class only, so
// that without assistive technology no accessible is made that would not be.
void name_accessible_application(const std::string& name) {
  static std::string accessible_name;
  accessible_name = name;
  // Held for the life of the process: the class must outlive every root.
  auto* root_class = static_cast<AtkObjectClass*>(g_type_class_ref(GTK_TYPE_TOPLEVEL_ACCESSIBLE));
  root_class->get_name = [](AtkObject*) -> const gchar* { return accessible_name.c_str(); };
}

}  // namespace

Shell::Shell(ShellContext context, AssetTable assets, std::shared_ptr<Dispatcher> dispatcher,
             std::shared_ptr<ShellEvents> events)
    : impl_(std::make_unique<Impl>(std::move(context), std::move(assets), std::move(dispatcher),
                                   std::move(events))) {}

// The order matters. Handlers go first, so that destroying the window cannot call into this
// object; then the shared event sink forgets the view, because queued events may still run. The
// window takes the view with it, and the context is released while the scheme handler still
// exists.
Shell::~Shell() {
  impl_->signals.disconnect_all();
  if (impl_->events) impl_->events->attach(nullptr);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  impl_->web_context.reset();
}

Status<std::string> Shell::open() { return impl_->open(); }

Status<std::string> Shell::Impl::open() {
#ifndef VQR_WEB_SANDBOX
  // Not in the sandbox: whether bubblewrap shows the web process the file is
  // unproven, and a FONTCONFIG_FILE it cannot read costs it every system rule.
  use_font_aliases();
#endif
  g_set_application_name(context.window.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return Unexpected(std::string("failed to initialize GTK: cannot open display"));
  }
  name_accessible_application(context.window.title);
  probes::mark("gtk-initialised");
  main_thread::open();

  {
    const GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", context.website_data_dir.c_str(), "base-cache-directory",
        context.website_cache_dir.c_str(), nullptr));
    web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  }
  scheme.install(web_context.get());
#ifdef VQR_WEB_SANDBOX
  webkit_web_context_set_sandbox_enabled(web_context.get(), TRUE);
#endif
  probes.install_automation(web_context.get(), signals);

  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (auto installed = channel.install(content.get(), signals, context.install_settings);
      !installed)
    return installed;
  probes.install_bench(content.get(), signals);

  {
    const GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), context.instrumentation.automation);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                        "user-content-manager", content.get(), "settings",
                                        settings.get(), "is-controlled-by-automation",
                                        gboolean(context.instrumentation.automation), nullptr));
  }
  signals.connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  signals.connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                  this);
  signals.connect(view, "close", G_CALLBACK(&Impl::on_close), this);
  channel.attach(view);
  probes.watch(view, signals);

  build_window();
  events->attach(view);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  probes::mark("window-shown");
  probes::mark("page-requested");
  webkit_web_view_load_uri(view, kStartUrl);
  return Unit{};
}

void Shell::Impl::build_window() {
  const WindowSettings& w = context.window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, w.title.c_str());
  gtk_window_set_default_size(gtk_window, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(gtk_window, TRUE);
  gtk_window_set_decorated(gtk_window, TRUE);
  gtk_window_set_accept_focus(gtk_window, TRUE);
  gtk_window_set_focus_on_map(gtk_window, TRUE);
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kIconName)) {
    gtk_window_set_icon_name(gtk_window, kIconName);
  } else {
    const GObjectPtr<GdkPixbuf> icon(fallback_icon());
    gtk_window_set_icon(gtk_window, icon.get());
  }
  gtk_widget_set_name(window, w.label.c_str());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  signals.connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
}

// The window widget outlives quit(), so `quitting` is tested as well: a window whose loop is
// ending counts as gone.
bool Shell::present() {
  if (impl_->window == nullptr || impl_->quitting) return false;
  gtk_window_present(GTK_WINDOW(impl_->window));
  return true;
}

int Shell::run() {
  probes::mark("main-loop-entered");
  // Blocks until quit() calls gtk_main_quit(); exit_code is set by then.
  gtk_main();
  // Replies and events that arrive from now on have no page to go to.
  main_thread::close();
  return impl_->exit_code;
}

}  // namespace vqr::shell
