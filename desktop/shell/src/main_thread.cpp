#include "main_thread.hpp"

#include <glib.h>
#include <spdlog/logger.h>

#include <deque>
#include <thread>
#include <utility>

#include "vqr/base/mutex.hpp"
#include "vqr/desktop/logging.hpp"

namespace vqr::shell::main_thread {

namespace {

struct Queue {
  base::Mutex mu;
  bool open VQR_GUARDED_BY(mu) = false;
  bool scheduled VQR_GUARDED_BY(mu) = false;
  std::thread::id owner VQR_GUARDED_BY(mu);
  std::deque<std::function<void()>> work VQR_GUARDED_BY(mu);
};

// Never destroyed: transfer threads may still post while the process exits.
Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

// An idle source runs only where the default context is iterated, which is
// the GTK thread's main loop; g_main_context_invoke would instead run the
// work at once on any thread that can acquire an idle context. At the default
// priority a reply waits tens of microseconds, animating page or not; a higher
// one measured the same (desktop/README.md, "Where a reply waits").
gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    base::MutexLock lock(q.mu);
    q.scheduled = false;
    if (!q.open) return G_SOURCE_REMOVE;
    batch.swap(q.work);
  }
  for (auto& fn : batch) {
    {
      base::MutexLock lock(q.mu);
      if (!q.open) break;
    }
    fn();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void open() {
  Queue& q = queue();
  base::MutexLock lock(q.mu);
  q.open = true;
  q.owner = std::this_thread::get_id();
}

void close() {
  Queue& q = queue();
  std::deque<std::function<void()>> dropped;
  {
    base::MutexLock lock(q.mu);
    q.open = false;
    dropped.swap(q.work);
  }
}

bool is_current() {
  Queue& q = queue();
  base::MutexLock lock(q.mu);
  return q.owner == std::this_thread::get_id();
}

void post(std::function<void()> fn) {
  Queue& q = queue();
  base::MutexLock lock(q.mu);
  if (!q.open) {
    lock.unlock();
    fn = nullptr;
    return;
  }
  q.work.push_back(std::move(fn));
  if (q.scheduled) return;
  q.scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, &drain, nullptr, nullptr);
}

void post_checked(const char* what, std::function<void()> fn) {
  post([what, fn = std::move(fn)] {
    if (!is_current()) {
      desktop::logger_for("vqr_desktop::shell")
          ->error("{} reached WebKit off the GTK thread", what);
      return;
    }
    fn();
  });
}

}  // namespace vqr::shell::main_thread
