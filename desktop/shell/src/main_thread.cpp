#include "main_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace vqr::shell::main_thread {

namespace {

struct Queue {
  std::mutex mu;
  bool open = false;
  bool scheduled = false;
  std::thread::id owner;
  std::deque<std::function<void()>> work;
};

// Never destroyed: transfer threads may still post while the process exits.
Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

// An idle source runs only where the default context is iterated, which is
// the GTK thread's main loop; g_main_context_invoke would instead run the
// work at once on any thread that can acquire an idle context.
gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    q.scheduled = false;
    if (!q.open) return G_SOURCE_REMOVE;
    batch.swap(q.work);
  }
  for (auto& fn : batch) {
    {
      std::lock_guard lock(q.mu);
      if (!q.open) break;
    }
    fn();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void open() {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  q.open = true;
  q.owner = std::this_thread::get_id();
}

void close() {
  Queue& q = queue();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(q.mu);
    q.open = false;
    dropped.swap(q.work);
  }
}

bool is_current() {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  return q.owner == std::this_thread::get_id();
}

void post(std::function<void()> fn) {
  Queue& q = queue();
  std::unique_lock lock(q.mu);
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

}  // namespace vqr::shell::main_thread
