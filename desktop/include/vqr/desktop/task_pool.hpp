#pragma once

// Fixed worker threads that run the accepted commands.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "vqr/base/mutex.hpp"

namespace vqr::desktop {

// Tasks run in arrival order on whichever worker is free, so tasks overlap
// and finish in any order. A task that throws is contained: the exception is
// dropped and the worker carries on. Thread-safe.
class TaskPool {
 public:
  // Enough workers that the outbox's waiting commands (see TaskLane) leave
  // room for the others.
  static constexpr std::size_t kDefaultThreads = 8;

  explicit TaskPool(std::size_t threads = kDefaultThreads);
  // Runs every queued task, and every task those post while they run, then
  // joins the workers. Must not be called from a worker.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  std::size_t size() const { return workers_.size(); }

  // Queues a task. Returns false, dropping it, once the workers have ended.
  bool post(std::function<void()> task);

 private:
  void work();

  base::Mutex mu_;
  base::CondVar ready_;
  std::deque<std::function<void()>> queue_ VQR_GUARDED_BY(mu_);
  std::size_t active_ VQR_GUARDED_BY(mu_) = 0;
  std::size_t alive_ VQR_GUARDED_BY(mu_) = 0;
  bool stopping_ VQR_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;  // set up by the constructor only
};

// Runs tasks on a pool, at most `limit` of them at once, the rest waiting in
// arrival order without holding a worker. Commands that may block for a long
// time on one resource go through a lane, so they cannot occupy every worker.
// Thread-safe. Create it with std::make_shared: running tasks keep it alive.
// The pool must outlive it.
class TaskLane : public std::enable_shared_from_this<TaskLane> {
 public:
  TaskLane(TaskPool& pool, std::size_t limit);
  TaskLane(const TaskLane&) = delete;
  TaskLane& operator=(const TaskLane&) = delete;

  // Returns false, dropping the task, when the pool no longer takes tasks.
  bool post(std::function<void()> task);

 private:
  bool start(std::function<void()> task);
  void finished();

  TaskPool& pool_;
  const std::size_t limit_;
  base::Mutex mu_;
  std::size_t running_ VQR_GUARDED_BY(mu_) = 0;
  std::deque<std::function<void()>> waiting_ VQR_GUARDED_BY(mu_);
};

}  // namespace vqr::desktop
