#pragma once

// Owning holders for GLib-family objects and boxed types, so that every path
// out of a callback releases what it took.

#include <gio/gio.h>
#include <glib-object.h>

#include <memory>
#include <vector>

namespace vqr::shell {

template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* p) const noexcept {
    if (p) Release(p);
  }
};

template <typename T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

template <typename T>
using GObjectPtr = Owned<T, &g_object_unref>;
using GBytesPtr = Owned<GBytes, &g_bytes_unref>;
using GErrorPtr = Owned<GError, &g_error_free>;
using GUriPtr = Owned<GUri, &g_uri_unref>;
using GCharPtr = Owned<char, &g_free>;

// Signal handlers connected for the life of their owner. Each connection
// keeps a reference to its instance, so disconnecting never meets a freed
// object; the destructor disconnects them all, before the data they point at
// goes away.
class SignalConnections {
 public:
  SignalConnections() = default;
  SignalConnections(const SignalConnections&) = delete;
  SignalConnections& operator=(const SignalConnections&) = delete;
  ~SignalConnections() { disconnect_all(); }

  void connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
    const gulong id = g_signal_connect(instance, signal, handler, data);
    if (id != 0)
      connections_.push_back({GObjectPtr<GObject>(G_OBJECT(g_object_ref(instance))), id});
  }

  void disconnect_all() {
    for (auto& c : connections_) g_signal_handler_disconnect(c.instance.get(), c.id);
    connections_.clear();
  }

 private:
  struct Connection {
    GObjectPtr<GObject> instance;
    gulong id;
  };
  std::vector<Connection> connections_;
};

}  // namespace vqr::shell
