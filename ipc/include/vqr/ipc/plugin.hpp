#pragma once

// Plug-in services of the shell: each serves the commands
// "plugin:<service>|<command>". The shell checks the capability before a call
// reaches a service; a service only answers its own commands.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vqr/base/mutex.hpp"
#include "vqr/ipc/reply.hpp"

namespace vqr::ipc {

// Sends events to a page-side channel (the updater's download progress).
// The page makes a channel with `window.__VQR_SHELL__.channel(callback)`, which
// returns a positive integer id, and passes that id as the command argument
// (`onEvent`); `__VQR_SHELL__.unchannel(id)` drops it. emit() calls the
// callback with `message` as a JSON value, in emit order. Events for a channel
// the page has dropped, or after the window is gone, are discarded.
// Thread-safe: the shell's implementation hands the message to the GTK main loop.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::uint64_t channel_id, nlohmann::json message) = 0;
};

// Handles the shell gives out to the page (requests, bodies, updates,
// downloaded bytes). Ids are small positive integers, never reused in a
// process. Every handle remembers the kind of object it was made for, and
// is only ever given back as that kind: the services share one table, and a
// page that passes one service's handle to another must get "not found",
// never an object read as something it is not. Thread-safe.
class ResourceTable {
 public:
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  // 0, and nothing added, when `limit` handles of kind T are already open.
  template <class T>
  std::uint32_t add(std::shared_ptr<T> resource, std::size_t limit = kUnbounded) {
    base::MutexLock lock(mu_);
    if (limit != kUnbounded && count_locked(kind_of<T>()) >= limit) return 0;
    std::uint32_t rid = ++last_;
    items_.emplace(rid, Item{kind_of<T>(), std::move(resource)});
    return rid;
  }
  // Null when no handle has that id or it was made for another kind.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    base::MutexLock lock(mu_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.kind != kind_of<T>()) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }
  // As get(), and the handle is closed.
  template <class T>
  std::shared_ptr<T> take(std::uint32_t rid) {
    base::MutexLock lock(mu_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.kind != kind_of<T>()) return nullptr;
    auto object = std::static_pointer_cast<T>(std::move(it->second.object));
    items_.erase(it);
    return object;
  }
  template <class T>
  std::size_t count() const {
    base::MutexLock lock(mu_);
    return count_locked(kind_of<T>());
  }
  // Any kind: the page releases what it holds. False when no handle has that id.
  bool close(std::uint32_t rid) {
    // Declared first, so destroyed after the lock is let go: a destructor
    // may stop a transfer.
    std::shared_ptr<void> released;
    base::MutexLock lock(mu_);
    auto it = items_.find(rid);
    if (it == items_.end()) return false;
    released = std::move(it->second.object);
    items_.erase(it);
    return true;
  }

 private:
  using Kind = const void*;
  // One address per type, the same in every translation unit.
  template <class T>
  static Kind kind_of() {
    static constexpr char tag = 0;
    return &tag;
  }
  std::size_t count_locked(Kind kind) const VQR_REQUIRES(mu_) {
    std::size_t n = 0;
    for (const auto& [rid, item] : items_) n += item.kind == kind ? 1 : 0;
    return n;
  }
  struct Item {
    Kind kind;
    std::shared_ptr<void> object;
  };

  mutable base::Mutex mu_;
  std::uint32_t last_ VQR_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::uint32_t, Item> items_ VQR_GUARDED_BY(mu_);
};

// Where a call comes from, as the shell saw it.
struct CallOrigin {
  std::string window_label;   // "main"
  bool local_content = true;  // the document came from the private scheme
};

class PluginService {
 public:
  virtual ~PluginService() = default;
  // The service's name in "plugin:<name>|…", e.g. "http" or "updater".
  virtual std::string_view name() const = 0;
  // The commands of its table (vqr/ipc/plugin_commands.hpp), which the
  // capability grants.
  virtual std::vector<std::string> commands() const = 0;
  // Takes one call of "plugin:<name>|<command>" that passed the capability.
  // Returns false, leaving `reply` untouched, when the service has no such
  // command; otherwise owns the reply and answers exactly once, usually from a
  // worker thread. Must not block the calling (GTK) thread.
  virtual bool handle(std::string_view command, std::string args_json, const CallOrigin& origin,
                      ReplyHandle& reply) = 0;
};

}  // namespace vqr::ipc
