// The connection pool's bounds, with the time limits shortened.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "connection_pool.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::sync::detail {
namespace {

using namespace std::chrono_literals;
using vqr::test::TempDir;

// Polls `done` for up to two seconds.
template <class F>
bool eventually(F done) {
  // 400 rounds of 5 ms make the two seconds. The condition is tested once more after the last
  // sleep, so a change during that sleep still counts.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Each test builds a pool of its own over a file in a fresh folder and shortens only the limits it
// is about. Connections are given back when their Lease is destroyed, so the inner scopes in the
// tests decide when that happens.
class Pool : public ::testing::Test {
 protected:
  // The options are used twice: the busy timeout and the statement cache size configure each
  // connection, while the pool takes the whole set for its own limits.
  std::unique_ptr<ConnectionPool> make(PoolOptions options) {
    return std::make_unique<ConnectionPool>(
        ConnectionConfig{dir_.file("pool.db"), options.busy_timeout, options.statement_cache},
        options);
  }

  TempDir dir_;
};

TEST_F(Pool, AFifthUserWaitsForAReturnedConnection) {
  // The default options allow four connections, so the loop uses up the pool.
  auto pool = make({});
  std::vector<Lease> held;
  for (int i = 0; i < 4; ++i) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease) << lease.error().display();
    held.push_back(std::move(*lease));
  }
  EXPECT_EQ(pool->open_count(), 4u);

  std::atomic<bool> served{false};
  // A plain pointer is enough because it is read only after the thread has been joined.
  sqlite3* handed = nullptr;
  std::thread fifth([&] {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    handed = (*lease)->handle();
    served = true;
  });
  ASSERT_TRUE(eventually([&] { return pool->waiting_count() == 1; }));
  // The thread is known to be waiting by now. The extra pause gives a pool that wrongly opened a
  // fifth connection time to show it.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(served);

  // The handle has to be noted before pop_back, which destroys the lease and returns the
  // connection.
  sqlite3* returned = held.back()->handle();
  held.pop_back();
  fifth.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(handed, returned) << "the returned connection goes straight to the waiter";
  EXPECT_EQ(pool->open_count(), 4u);
}

TEST_F(Pool, AWaitPastTheLimitFailsWithStorage) {
  PoolOptions options;
  options.max_connections = 2;
  options.acquire_timeout = 60ms;
  auto pool = make(options);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);

  const auto start = std::chrono::steady_clock::now();
  auto third = pool->acquire();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is_storage());
  EXPECT_NE(third.error().detail().find("no free database connection within 60 ms"),
            std::string::npos);
  EXPECT_GE(waited, 60ms);
  // A waiter that gives up has to leave the queue, or a connection returned later could be set
  // aside for someone who is gone.
  EXPECT_EQ(pool->waiting_count(), 0u);
}

TEST_F(Pool, WaitersAreServedInArrivalOrder) {
  PoolOptions options;
  options.max_connections = 1;
  auto pool = make(options);
  auto first = pool->acquire();
  ASSERT_TRUE(first);

  constexpr int kWaiters = 6;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = pool->acquire();
      ASSERT_TRUE(lease);
      // The lease is declared before the lock and so is destroyed after it. The number is recorded
      // while the only connection is still held, so the list shows the true order of service.
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // The next thread starts only once this one is counted as waiting, which makes the arrival
    // order equal to i.
    ASSERT_TRUE(
        eventually([&] { return pool->waiting_count() == static_cast<std::size_t>(i + 1); }));
  }
  { auto release = std::move(*first); }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(Pool, IdleConnectionsAreClosed) {
  PoolOptions options;
  options.idle_timeout = 50ms;
  auto pool = make(options);
  {
    // Both leases must be held at once; one after the other, they could share a single connection.
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(pool->idle_count(), 2u);
  // Nobody calls acquire while this polls, so closing idle connections does not depend on a later
  // user.
  EXPECT_TRUE(eventually([&] { return pool->open_count() == 0; }));
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_TRUE(pool->acquire()) << "a closed pool opens again on demand";
}

TEST_F(Pool, OldConnectionsAreReplaced) {
  PoolOptions options;
  options.max_lifetime = 40ms;
  auto pool = make(options);
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    // Held for 60 ms with a lifetime of 40 ms, the connection is too old when it comes back. It
    // has to be closed on return, so the count is checked at once, without polling.
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_EQ(pool->open_count(), 0u) << "returned past its lifetime, it is closed";

  { auto lease = pool->acquire(); }
  EXPECT_TRUE(eventually([&] { return pool->open_count() == 0; })) << "idle past its lifetime";
}

TEST_F(Pool, AConnectionLeftInATransactionIsNotHandedOn) {
  PoolOptions options;
  // With room for one connection, the second acquire would get the same one if the pool reused it.
  options.max_connections = 1;
  auto pool = make(options);
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    // The table is created before BEGIN and is therefore committed, so the query below finds it.
    // The insert is left in the open transaction.
    ASSERT_TRUE((*lease)->exec("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  EXPECT_FALSE((*lease)->in_transaction());
  auto stmt = (*lease)->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(sqlite3_column_int(stmt->get(), 0), 0) << "the half-done insert was rolled back";
}

TEST_F(Pool, AFailedOpenFreesItsPlace) {
  PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = 100ms;
  auto pool = std::make_unique<ConnectionPool>(
      ConnectionConfig{dir_.file("missing/pool.db"), options.busy_timeout, 100}, options);
  // If a failed open kept its place, the second round would wait 100 ms and report that no
  // connection is free, not that the file cannot be opened.
  for (int i = 0; i < 3; ++i) {
    auto lease = pool->acquire();
    ASSERT_FALSE(lease);
    EXPECT_NE(lease.error().detail().find("unable to open"), std::string::npos)
        << lease.error().detail();
  }
  EXPECT_EQ(pool->open_count(), 0u);
}

TEST_F(Pool, EachConnectionPreparesAStatementOnceAndKeepsAFew) {
  PoolOptions options;
  options.statement_cache = 2;
  auto pool = make(options);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = (*lease)->prepare("SELECT 1");
    ASSERT_TRUE(stmt);
    first = stmt->get();
    ASSERT_TRUE(stmt->step());
  }
  {
    auto again = (*lease)->prepare("SELECT 1");
    ASSERT_TRUE(again);
    // The same handle means that the statement was kept when its wrapper ended, and was not
    // prepared again.
    EXPECT_EQ(again->get(), first);
    auto row = again->step();
    // The first use stopped on its row. Without a reset, this step would report the end and not
    // the row.
    ASSERT_TRUE(row && *row) << "a reused statement starts from the beginning";
  }
  for (const char* sql : {"SELECT 2", "SELECT 3", "SELECT 4"}) {
    ASSERT_TRUE((*lease)->prepare(sql));
  }
  int kept = 0;
  // SQLite lists the prepared statements that still exist on the connection. Four texts were
  // prepared with a cache of two, so the count is 2 only if the others were finalized.
  for (sqlite3_stmt* s = sqlite3_next_stmt((*lease)->handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt((*lease)->handle(), s)) {
    ++kept;
  }
  EXPECT_EQ(kept, 2);
}

// A writer that finds the file locked past its busy timeout says so: the
// Storage text names SQLITE_BUSY, not just a generic database failure.
TEST_F(Pool, ALockedFileIsABusyStorageError) {
  auto holder = Connection::open({dir_.file("pool.db"), 5s, 4});
  ASSERT_TRUE(holder) << holder.error().display();
  // BEGIN IMMEDIATE takes the write lock, and with no COMMIT the holder keeps it to the end of the
  // test.
  ASSERT_TRUE((*holder)->exec("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));

  auto writer = Connection::open({dir_.file("pool.db"), 20ms, 4});
  ASSERT_TRUE(writer) << writer.error().display();
  auto insert = (*writer)->prepare("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(insert) << insert.error().display();
  // Preparing the insert does not need the write lock, so the conflict appears only here, after
  // the writer's 20 ms have run out.
  auto stepped = insert->step();
  ASSERT_FALSE(stepped);
  EXPECT_TRUE(stepped.error().is_storage());
  EXPECT_EQ(stepped.error().code(), SQLITE_BUSY);
  EXPECT_NE(stepped.error().display().find("(SQLITE_BUSY)"), std::string::npos)
      << stepped.error().display();
}

}  // namespace
}  // namespace vqr::sync::detail
