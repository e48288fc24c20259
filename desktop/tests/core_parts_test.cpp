// The building blocks under the router: one reply per handle, the worker
// pool and its lane, the first-come-first-served mutex.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vqr/desktop/fifo_mutex.hpp"
#include "vqr/desktop/task_pool.hpp"
#include "vqr/ipc/reply.hpp"

namespace vqr::desktop {
namespace {

using ipc::Reply;
using ipc::ReplyHandle;
using ipc::ReplySink;

struct Recorder {
  std::vector<Reply> replies;
  ReplySink sink() {
    return [this](Reply r) { replies.push_back(std::move(r)); };
  }
};

#ifdef NDEBUG
std::vector<std::string>& faults() {
  static std::vector<std::string> logged;
  return logged;
}
#endif

TEST(ReplyHandle, SecondReplyIsDroppedAndLoggedAsAFault) {
  Recorder rec;
  ReplyHandle handle(rec.sink());
  EXPECT_FALSE(handle.replied());
  handle.resolve(42);
  EXPECT_TRUE(handle.replied());
#ifdef NDEBUG
  faults().clear();
  const ipc::FaultLog before =
      ipc::set_fault_log([](std::string_view text) { faults().emplace_back(text); });
  handle.reject("second");
  ipc::set_fault_log(before);
  EXPECT_EQ(faults(), std::vector<std::string>{std::string(ReplyHandle::kSecondReplyText)});
#else
  // A build with assertions stops at the fault, with the fault log's line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(handle.reject("second"), "answered twice");
#endif
  ASSERT_EQ(rec.replies.size(), 1u);
  EXPECT_TRUE(rec.replies[0].ok);
  EXPECT_EQ(rec.replies[0].value, 42);
}

TEST(ReplyHandle, UnansweredHandleFailsOnceWhereverItEnds) {
  Recorder dropped;
  { ReplyHandle handle(dropped.sink()); }
  ASSERT_EQ(dropped.replies.size(), 1u);
  EXPECT_FALSE(dropped.replies[0].ok);
  EXPECT_EQ(dropped.replies[0].value, ReplyHandle::kNoReplyText);

  Recorder moved, overwritten;
  {
    ReplyHandle a(moved.sink());
    ReplyHandle b(std::move(a));
    EXPECT_TRUE(a.replied());
    ReplyHandle c(overwritten.sink());
    c = std::move(b);  // c's own call is answered now, b's travels on
    EXPECT_EQ(overwritten.replies.size(), 1u);
    c.resolve(nullptr);
  }
  EXPECT_EQ(moved.replies.size(), 1u);
  EXPECT_TRUE(moved.replies[0].ok);
  EXPECT_EQ(overwritten.replies.size(), 1u);
  EXPECT_FALSE(overwritten.replies[0].ok);
}

TEST(ReplyHandle, ThrowingSinkDoesNotEscape) {
  ReplyHandle handle([](Reply) { throw std::runtime_error("gone"); });
  EXPECT_NO_THROW(handle.resolve(1));
}

TEST(TaskPool, DestructionRunsQueuedTasksAndTheirFollowUps) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(2);
    for (int i = 0; i < 50; ++i) {
      pool.post([&] {
        ++ran;
        pool.post([&] { ++ran; });
      });
    }
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(TaskPool, ThrowingTaskLeavesWorkersRunning) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(1);
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(TaskLane, RunsEveryTaskWithinItsLimit) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    TaskPool pool(6);
    auto lane = std::make_shared<TaskLane>(pool, 2);
    for (int i = 0; i < 20; ++i) {
      lane->post([&] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(peak.load(), 2);
}

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  FifoMutex<std::vector<int>> mutex;
  std::vector<std::thread> threads;
  {
    auto held = mutex.lock();
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&mutex, i] { mutex.lock()->push_back(i); });
      // The next thread starts only once this one has queued.
      while (mutex.waiting() != static_cast<std::uint64_t>(i + 1)) std::this_thread::yield();
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*mutex.lock(), (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace vqr::desktop
