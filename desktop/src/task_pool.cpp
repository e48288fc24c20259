#include "vqr/desktop/task_pool.hpp"

#include <utility>

namespace vqr::desktop {

TaskPool::TaskPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  alive_ = threads;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool TaskPool::post(std::function<void()> task) {
  {
    base::MutexLock lk(mu_);
    if (alive_ == 0) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void TaskPool::work() {
  base::MutexLock lk(mu_);
  for (;;) {
    // While stopping, a worker stays as long as another task is running,
    // because that task may still post follow-up work.
    while (queue_.empty() && !(stopping_ && active_ == 0)) ready_.wait(mu_);
    if (queue_.empty()) {
      --alive_;
      lk.unlock();
      ready_.notify_all();
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++active_;
    lk.unlock();
    try {
      task();
    } catch (...) {
      // A task owns its own error reporting; the worker must survive it.
    }
    task = nullptr;
    lk.lock();
    --active_;
    if (stopping_ && active_ == 0) ready_.notify_all();
  }
}

TaskLane::TaskLane(TaskPool& pool, std::size_t limit)
    : pool_(pool), limit_(limit == 0 ? 1 : limit) {}

bool TaskLane::post(std::function<void()> task) {
  {
    base::MutexLock lk(mu_);
    if (running_ >= limit_) {
      waiting_.push_back(std::move(task));
      return true;
    }
    ++running_;
  }
  return start(std::move(task));
}

bool TaskLane::start(std::function<void()> task) {
  auto self = shared_from_this();
  bool posted = pool_.post([self, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      // Same containment as the pool's; the lane must still move on.
    }
    task = nullptr;
    self->finished();
  });
  if (!posted) {
    base::MutexLock lk(mu_);
    --running_;
  }
  return posted;
}

void TaskLane::finished() {
  std::function<void()> next;
  {
    base::MutexLock lk(mu_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  start(std::move(next));
}

}  // namespace vqr::desktop
