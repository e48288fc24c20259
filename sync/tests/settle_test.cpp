// Re-marking one entry and settling a commit, on a real store file.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store_fixture.hpp"
#include "vqr/sync/engine.hpp"

namespace vqr::sync {
namespace {

using nlohmann::json;

// Entries enqueued here are based on version "1" unless a test says otherwise.
class Settle : public testing::StoreTest {
 protected:
  // Leaving base_v out means "1", while passing std::nullopt queues an entry without a base
  // version.
  std::int64_t enqueue(const std::string& user, OpKind op, const std::string& id,
                       std::optional<json> payload, std::optional<std::string> base_v = "1") {
    return enqueue_op(user, op, id, std::move(payload), std::move(base_v));
  }

  CommitOutcome settle(std::int64_t seq, std::optional<json> sent,
                       std::optional<std::string> version) {
    auto outcome = engine_->settle_commit(seq, sent, version);
    EXPECT_TRUE(outcome) << outcome.error().display();
    // An error is already recorded as a failure by the line above; Missing merely gives the caller
    // something to return.
    return outcome ? *outcome : CommitOutcome::Missing;
  }
};

TEST_F(Settle, MarkOpWritesStatusAndRetryOfOneEntry) {
  const std::int64_t a = enqueue("u1", OpKind::Upsert, "A", json{{"v", 1}});
  const std::int64_t b = enqueue("u1", OpKind::Delete, "B", std::nullopt);
  const auto before = ops("u1");
  for (OpStatus status : {OpStatus::Conflict, OpStatus::Stuck, OpStatus::Pending}) {
    // Gives each status its own retry count, so a value left from the round before would be
    // noticed.
    const std::int64_t retry = static_cast<std::int64_t>(status) + 7;
    auto written = engine_->mark_op(a, status, retry);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_TRUE(*written);
    // The expected entry is a copy with two fields changed. Comparing whole entries shows that the
    // payload, base version and everything else stayed, and that B was not touched.
    PendingOp expected = before[0];
    expected.status = status;
    expected.retry = retry;
    EXPECT_EQ(ops("u1"), (std::vector<PendingOp>{expected, before[1]}));
  }
  // A number no entry has is answered with false, not with an error.
  auto unknown = engine_->mark_op(b + 100, OpStatus::Stuck, 1);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(ops("u1")[1], before[1]);
}

TEST_F(Settle, RemovesTheEntryOnlyWhileItHoldsWhatWasSent) {
  const json row = {{"id", "A"}, {"amount", 1280.5}, {"cloudPlatformPassword", "pw-1"}};
  // Payloads are compared as JSON values, so key order and 1 against 1.0 make no difference, and a
  // missing payload equals a JSON null. A different password alone is enough to keep the entry,
  // since the edit holding it has not been sent.
  const struct {
    const char* name;
    OpKind op;
    std::optional<json> stored;
    std::optional<json> sent;
    CommitOutcome outcome;
  } cases[] = {
      {"same payload, password included", OpKind::Upsert, row, row, CommitOutcome::Removed},
      {"equal as JSON values", OpKind::Upsert, json::parse(R"({"a":1,"b":[2.5]})"),
       json::parse(R"({"b":[2.50],"a":1.0})"), CommitOutcome::Removed},
      {"delete, nothing sent", OpKind::Delete, std::nullopt, std::nullopt, CommitOutcome::Removed},
      {"delete, null sent", OpKind::Delete, std::nullopt, json(nullptr), CommitOutcome::Removed},
      {"null payload, nothing sent", OpKind::Upsert, json(nullptr), std::nullopt,
       CommitOutcome::Removed},
      {"another value", OpKind::Upsert, json{{"v", 2}}, json{{"v", 1}}, CommitOutcome::Kept},
      {"another password", OpKind::Upsert, row,
       json{{"id", "A"}, {"amount", 1280.5}, {"cloudPlatformPassword", "pw-0"}},
       CommitOutcome::Kept},
      {"a payload where none was sent", OpKind::Upsert, json{{"v", 1}}, std::nullopt,
       CommitOutcome::Kept},
      {"nothing where a payload was sent", OpKind::Delete, std::nullopt, json{{"v", 1}},
       CommitOutcome::Kept},
  };
  for (const auto& c : cases) {
    // Using the case's name as the user gives every case a queue of its own, so entries with the
    // same id "A" do not merge.
    const std::string user = c.name;
    const std::int64_t seq = enqueue(user, c.op, "A", c.stored, "7");
    // A retry count of 3 is set first, so that the reset to 0 of a kept entry can be seen.
    ASSERT_TRUE(engine_->mark_op(seq, OpStatus::Pending, 3));
    EXPECT_EQ(settle(seq, c.sent, "8"), c.outcome) << c.name;
    const auto left = ops(user);
    ASSERT_EQ(left.size(), c.outcome == CommitOutcome::Kept ? 1u : 0u) << c.name;
    if (left.empty()) continue;
    EXPECT_EQ(left[0].payload, c.stored) << c.name;
    // A kept entry moves from base "7" to "8": what remains is an edit on top of the version just
    // committed.
    EXPECT_EQ(left[0].base_v, "8") << c.name;
    EXPECT_EQ(left[0].retry, 0) << c.name;
  }
}

TEST_F(Settle, KeptEntriesWaitAgainAndUnknownOnesAreMissing) {
  const std::int64_t seq = enqueue("u1", OpKind::Upsert, "A", json{{"v", 1}}, "7");
  enqueue("u1", OpKind::Upsert, "A", json{{"v", 2}},
          std::nullopt);  // joins while {"v":1} is on its way
  ASSERT_TRUE(engine_->mark_op(seq, OpStatus::Stuck, 9));

  // The entry now holds {"v":2}, so a commit of {"v":1} does not cover it.
  EXPECT_EQ(settle(seq, json{{"v", 1}}, std::nullopt), CommitOutcome::Kept);
  const auto kept = ops("u1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].status, OpStatus::Pending);
  EXPECT_EQ(kept[0].retry, 0);
  EXPECT_EQ(kept[0].base_v, "7") << "no version given, none taken";

  // This time the sent payload is what the entry holds, so it goes; settling the same number again
  // finds nothing.
  EXPECT_EQ(settle(seq, json{{"v", 2}}, "8"), CommitOutcome::Removed);
  EXPECT_EQ(settle(seq, json{{"v", 2}}, "8"), CommitOutcome::Missing);
  EXPECT_EQ(settle(-1, std::nullopt, std::nullopt), CommitOutcome::Missing);
  EXPECT_TRUE(ops("u1").empty());
}

// An edit that arrives while its row's commit is being settled is either
// compared (and keeps the entry) or queued after the removal; it is never
// removed unsent.
TEST_F(Settle, EditsRacingWithCommitsAreNeverLost) {
  constexpr int kEdits = 100;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Written by the syncer thread alone and read after both threads are joined, so it needs no
  // lock.
  json last_removed;
  std::thread editor([&] {
    for (int i = 1; i <= kEdits; ++i) {
      // Failures are counted and checked once after the threads are joined, since a fatal
      // assertion would leave just the thread's function.
      if (!engine_->enqueue_op("u1", OpKind::Upsert, "A", json{{"v", i}}, std::nullopt)) {
        ++failures;
      }
    }
    // Set after the last edit, so the syncer may stop with that edit still queued; the final check
    // allows for it.
    done = true;
  });
  std::thread syncer([&] {
    while (!done) {
      auto listing = engine_->list_ops("u1");
      if (!listing) {
        ++failures;
        continue;
      }
      for (const PendingOp& op : listing->entries) {
        // An edit can slip in between listing and settling. If {"v":4} was listed and {"v":5} has
        // joined since, the payloads differ and the entry is kept for the next round.
        auto outcome = engine_->settle_commit(op.seq, op.payload, "v");
        if (!outcome) {
          ++failures;
        } else if (*outcome == CommitOutcome::Removed) {
          last_removed = *op.payload;
        }
      }
    }
  });
  editor.join();
  syncer.join();
  EXPECT_EQ(failures, 0);
  const auto left = ops("u1");
  ASSERT_LE(left.size(), 1u);
  // The edits share one id, so at most one entry is left. Edit 100 must be either in it or in the
  // last payload removed; an older value in its place would mean an edit vanished unsent.
  EXPECT_EQ(left.empty() ? last_removed : *left[0].payload, (json{{"v", kEdits}}));
}

}  // namespace
}  // namespace vqr::sync
