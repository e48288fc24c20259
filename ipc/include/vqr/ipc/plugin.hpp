#pragma once

// Plug-in services of the shell: each serves the commands
// "plugin:<service>|<command>". The shell checks the capability before a call
// reaches a service; a service only answers its own commands.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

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
// process. Thread-safe.
class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<void> resource) {
    base::MutexLock lock(mu_);
    std::uint32_t rid = ++last_;
    items_.emplace(rid, std::move(resource));
    return rid;
  }
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    base::MutexLock lock(mu_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Returns false when no resource has that id.
  bool close(std::uint32_t rid) {
    base::MutexLock lock(mu_);
    return items_.erase(rid) > 0;
  }

 private:
  mutable base::Mutex mu_;
  std::uint32_t last_ VQR_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::uint32_t, std::shared_ptr<void>> items_ VQR_GUARDED_BY(mu_);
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
  // Takes one call of "plugin:<name>|<command>" that passed the capability.
  // Returns false, leaving `reply` untouched, when the service has no such
  // command; otherwise owns the reply and answers exactly once, usually from a
  // worker thread. Must not block the calling (GTK) thread.
  virtual bool handle(std::string_view command, std::string args_json, const CallOrigin& origin,
                      ReplyHandle& reply) = 0;
};

}  // namespace vqr::ipc
