#pragma once

#include <glib.h>

#include <functional>

namespace vqr::shell {

// Runs `fn` on the thread that owns GLib's default main context (the GTK
// thread): at once when called there, else from the main loop.
inline void invoke_on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

}  // namespace vqr::shell
