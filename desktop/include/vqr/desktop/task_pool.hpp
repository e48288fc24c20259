#pragma once

// Fixed worker threads that run the accepted commands.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t active_ = 0;
  std::size_t alive_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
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
  std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace vqr::desktop
