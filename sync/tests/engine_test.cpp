// The engine's operations on a real store file.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store_fixture.hpp"
#include "vqr/sync/engine.hpp"
#include "vqr/test/files.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::sync {
namespace {

using nlohmann::json;
using vqr::test::read_bytes;
using vqr::test::TempDir;

// A second, plain connection to the store file for looking at and planting rows.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }

  // Returns void because ASSERT_EQ leaves the function on failure; that ends only exec, and the
  // calling test runs on, already marked as failed.
  void exec(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
  }
  // The first column of the first row as text ("NULL" for NULL).
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string value = "<no row>";
    // When prepare fails, stmt stays null, which sqlite3_finalize accepts, so a bad query and an
    // empty result both come back as "<no row>".
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      // The bytes belong to the statement, so they are copied into value before the finalize below
      // frees them.
      const auto* bytes = sqlite3_column_text(stmt, 0);
      value = bytes ? reinterpret_cast<const char*>(bytes) : "NULL";
    }
    sqlite3_finalize(stmt);
    return value;
  }
  // Counts the rows of every status, stuck ones included, so the result can go above the queue
  // limit.
  std::int64_t count(const std::string& user) {
    return std::stoll(text("SELECT COUNT(*) FROM pending_ops WHERE user_id = '" + user + "'"));
  }

 private:
  sqlite3* db_ = nullptr;
};

// Entries enqueued here carry no base version unless a test gives one.
class Engine : public testing::StoreTest {
 protected:
  std::int64_t enqueue(const std::string& user, OpKind op, const std::string& id,
                       std::optional<json> payload = std::nullopt,
                       std::optional<std::string> base_v = std::nullopt) {
    return enqueue_op(user, op, id, std::move(payload), std::move(base_v));
  }
};

TEST_F(Engine, RepeatedUpsertOfOneRowMergesIntoTheNewestPendingEntry) {
  const std::int64_t first = enqueue("u1", OpKind::Upsert, "A", json{{"v", 1}}, "1001");
  const std::int64_t stamped = ops("u1").at(0).local_ts;
  // The pause lets the clock move on, so that a refreshed local_ts is strictly greater than the
  // stamped one.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  EXPECT_EQ(enqueue("u1", OpKind::Upsert, "A", json{{"v", 2}}), first);
  auto listed = ops("u1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].payload, (json{{"v", 2}}));
  EXPECT_EQ(listed[0].base_v, "1001") << "a merge without base_v keeps the stored one";
  EXPECT_GT(listed[0].local_ts, stamped);

  EXPECT_EQ(enqueue("u1", OpKind::Upsert, "A", json{{"v", 3}}, "1002"), first);
  listed = ops("u1");
  ASSERT_EQ(listed.size(), 1u);
  // Compares the whole entry, so an unexpected change to any field shows. The timestamp is taken
  // from the listing itself because its exact value cannot be known beforehand.
  EXPECT_EQ(listed[0], (PendingOp{first, "u1", OpKind::Upsert, "A", json{{"v", 3}}, "1002",
                                  listed[0].local_ts, 0, OpStatus::Pending, std::nullopt, false}));
}

TEST_F(Engine, WhatMergesAndWhatDoesNot) {
  struct Step {
    OpKind op;
    std::string id;
    // Whether the step sends {"id": id} or no payload at all.
    bool payload;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Entries the user has left after all the steps; each merge makes this one less than the
    // number of steps.
    std::size_t entries;
  };
  const auto U = OpKind::Upsert;
  const auto D = OpKind::Delete;
  // An upsert with a payload joins the row's newest entry if that is an upsert too. With A, B, A
  // the last step skips B and joins the first, leaving 2. With upsert, delete, upsert of A the
  // delete is the newest entry of the row, so the last step is inserted and 3 remain; joining the
  // first would move the edit ahead of the delete.
  const std::vector<Case> cases = {
      {"same row twice", {{U, "A", true}, {U, "A", true}}, 1},
      {"another row in between", {{U, "A", true}, {U, "B", true}, {U, "A", true}}, 2},
      {"after a delete of the row", {{U, "A", true}, {D, "A", false}, {U, "A", true}}, 3},
      {"delete after upsert", {{U, "A", true}, {D, "A", false}}, 2},
      {"upsert after delete", {{D, "A", false}, {U, "A", true}}, 2},
      {"delete with payload after upsert", {{U, "A", true}, {D, "A", true}}, 2},
      {"deletes never merge", {{D, "A", false}, {D, "A", false}}, 2},
      {"upsert without payload", {{U, "A", true}, {U, "A", false}}, 2},
      {"into an upsert without payload", {{U, "A", false}, {U, "A", true}}, 1},
      {"ids compare byte for byte", {{U, "A", true}, {U, "a", true}, {U, "a ", true}}, 3},
  };
  for (const auto& c : cases) {
    // Each case has a user of its own, since they share one store and a row "A" left by an earlier
    // case could otherwise be merged into.
    const std::string user = c.name;
    for (const auto& step : c.steps) {
      enqueue(user, step.op, step.id,
              step.payload ? std::optional(json{{"id", step.id}}) : std::nullopt);
    }
    EXPECT_EQ(ops(user).size(), c.entries) << c.name;
  }
}

TEST_F(Engine, AnEditJoinsThePendingOrConflictingEntryOfItsRowOnly) {
  const struct {
    OpStatus status;
    bool joins;
    const char* base_v;  // afterwards
  } cases[] = {
      {OpStatus::Pending, true, "2002"},
      // A conflict keeps its base version, so the joined edit still conflicts.
      {OpStatus::Conflict, true, "1001"},
      {OpStatus::Stuck, false, "1001"},
  };
  for (const auto& c : cases) {
    // The stored name of the status serves as the user, which keeps the three cases apart in the
    // one store.
    const std::string user = std::string(to_stored(c.status));
    const std::int64_t seq = enqueue(user, OpKind::Upsert, "A", json{{"v", 1}}, "1001");
    const std::int64_t stamped = ops(user).at(0).local_ts;
    // Sets the retry count to 4 along with the status, so the check below can tell a kept count
    // from one reset to 0.
    ASSERT_TRUE(engine_->mark_op(seq, c.status, 4));
    // Puts a newer entry of another row behind A, so the edit has to find its entry by row and not
    // just take the user's last one.
    enqueue(user, OpKind::Upsert, "B", json{{"v", 1}});
    std::this_thread::sleep_for(std::chrono::milliseconds(3));

    const std::int64_t got = enqueue(user, OpKind::Upsert, "A", json{{"v", 2}}, "2002");
    const auto listed = ops(user);
    // A joined edit leaves A and B, 2 entries; beside a stuck entry it becomes a third.
    ASSERT_EQ(listed.size(), c.joins ? 2u : 3u) << user;
    EXPECT_EQ(got == seq, c.joins) << user;
    // Entries are listed by ascending number, so the first is the original A whether or not the
    // edit joined it.
    const PendingOp& first = listed[0];
    EXPECT_EQ(first.payload, (c.joins ? json{{"v", 2}} : json{{"v", 1}})) << user;
    EXPECT_EQ(first.base_v, c.base_v) << user;
    EXPECT_EQ(first.retry, 4) << user;
    EXPECT_EQ(first.status, c.status) << user;
    // For the stuck entry this expects the timestamp not to have moved, as the edit went
    // elsewhere.
    EXPECT_EQ(first.local_ts > stamped, c.joins) << user;
  }
}

TEST_F(Engine, TheNewestWaitingEntryOfTheRowIsTheOneJoined) {
  const std::int64_t older = enqueue("u1", OpKind::Upsert, "A", json{{"v", 1}});
  // Marking the first entry stuck is what makes two upserts of one row possible; otherwise the
  // second would merge into it.
  ASSERT_TRUE(engine_->mark_status({older}, OpStatus::Stuck));
  const std::int64_t pending = enqueue("u1", OpKind::Upsert, "A", json{{"v", 2}});
  EXPECT_GT(pending, older) << "nothing joins a stuck entry";
  // Now both entries can be joined, the older as pending and the newer as a conflict. The edit
  // goes to the newer one, so the sequence number decides and not the status.
  ASSERT_TRUE(engine_->mark_status({older}, OpStatus::Pending));
  ASSERT_TRUE(engine_->mark_status({pending}, OpStatus::Conflict));
  EXPECT_EQ(enqueue("u1", OpKind::Upsert, "A", json{{"v", 3}}), pending);
  // The older entry still holds its first payload, so the edit was written to one entry only.
  EXPECT_EQ(ops("u1").at(0).payload, (json{{"v", 1}}));

  EXPECT_GT(enqueue("u2", OpKind::Upsert, "A", json{{"v", 1}}), pending) << "nor another user's";
}

TEST_F(Engine, AMergeThatWritesNothingFailsAndLeavesNoTrace) {
  const std::int64_t seq = enqueue("u1", OpKind::Upsert, "A", json{{"v", 1}}, "1");
  const auto before = ops("u1");
  RawDb raw(path_);
  // The row vanishes under the UPDATE; the trigger's own write shows whether
  // the transaction was rolled back.
  raw.exec(
      "CREATE TRIGGER vanish BEFORE UPDATE ON pending_ops BEGIN "
      "INSERT INTO sync_log (ts, user_id, event) VALUES (1, 'u1', 'merge'); "
      "SELECT RAISE(IGNORE); END");

  // RAISE(IGNORE) skips the row without an SQL error, so the UPDATE succeeds with zero rows
  // changed. The failure expected here depends on the engine noticing that count.
  auto merged = engine_->enqueue_op("u1", OpKind::Upsert, "A", json{{"v", 2}}, "2");
  ASSERT_FALSE(merged) << "reported " << *merged;
  EXPECT_TRUE(merged.error().is_storage());
  // The detail names the entry that could not be updated.
  EXPECT_NE(merged.error().detail().find(std::to_string(seq)), std::string::npos);
  EXPECT_EQ(ops("u1"), before);
  EXPECT_EQ(raw.text("SELECT COUNT(*) FROM sync_log"), "0");

  raw.exec("DROP TRIGGER vanish");
  EXPECT_EQ(enqueue("u1", OpKind::Upsert, "A", json{{"v", 2}}), seq) << "the connection is usable";
}

TEST_F(Engine, ListsEveryStatusOldestFirstAndOnlyTheUsersOwn) {
  EXPECT_TRUE(ops("nobody").empty());
  const std::int64_t a = enqueue("u1", OpKind::Upsert, "A", json{{"v", 1}});
  enqueue("u2", OpKind::Upsert, "X");
  const std::int64_t b = enqueue("u1", OpKind::Delete, "B", std::nullopt, "7");
  // JSON null is a value inside the optional, unlike the std::nullopt given for b; the two must
  // come back as different payloads.
  const std::int64_t c = enqueue("u1", OpKind::Upsert, "C", json(nullptr));
  // Gives the three entries three different statuses, so a listing that filtered by status would
  // come up short.
  ASSERT_TRUE(engine_->mark_status({a}, OpStatus::Stuck));
  ASSERT_TRUE(engine_->mark_status({b}, OpStatus::Conflict));

  const auto listed = ops("u1");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].seq, a);
  EXPECT_EQ(listed[0].status, OpStatus::Stuck);
  EXPECT_EQ(listed[1].seq, b);
  EXPECT_EQ(listed[1].op, OpKind::Delete);
  EXPECT_EQ(listed[1].payload, std::nullopt);
  EXPECT_EQ(listed[1].base_v, "7");
  EXPECT_EQ(listed[1].status, OpStatus::Conflict);
  EXPECT_EQ(listed[2].seq, c);
  EXPECT_EQ(listed[2].payload, json(nullptr)) << "a null payload is a payload";
  EXPECT_EQ(listed[2].status, OpStatus::Pending);
}

TEST_F(Engine, StoresPayloadsAsCompactKeySortedJson) {
  // Keys are written out of order at both levels. Sorting is by byte, so "B" comes before "a" and
  // "b", while the array keeps its order.
  const json payload = json::parse(R"({"b":1,"a":{"d":"x y","c":[1,{"f":0,"e":-0.5}]},"B":true})");
  const std::int64_t seq = enqueue("u1", OpKind::Upsert, "A", payload);
  RawDb raw(path_);
  EXPECT_EQ(raw.text("SELECT payload_json FROM pending_ops WHERE seq = " + std::to_string(seq)),
            R"({"B":true,"a":{"c":[1,{"e":-0.5,"f":0}],"d":"x y"},"b":1})");
  // In SQL, || gives NULL if either side is NULL, so this also shows that none of the three
  // columns is left empty. The store holds one row, so no WHERE is needed.
  EXPECT_EQ(raw.text("SELECT op || '|' || retry || '|' || status FROM pending_ops"),
            "upsert|0|pending");
}

TEST_F(Engine, QueueLimitCountsWaitingEntriesAndStillAllowsMerging) {
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < OUTBOX_LIMIT; ++i) {
    // Even indexes become upserts and odd ones deletes, which the later steps rely on: r0 and r2
    // can be merged into, r199 cannot.
    seqs.push_back(enqueue("u1", i % 2 ? OpKind::Delete : OpKind::Upsert, "r" + std::to_string(i),
                           json{{"i", i}}));
  }
  // Conflicts still count as waiting, so the queue stays full after this.
  ASSERT_TRUE(engine_->mark_status({seqs[0], seqs[1]}, OpStatus::Conflict));

  // Both kinds are tried on a row that has no entry, so neither can merge and each would need a
  // new place.
  for (OpKind op : {OpKind::Upsert, OpKind::Delete}) {
    auto refused = engine_->enqueue_op("u1", op, "new", json{{"i", -1}}, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_queue_full());
    EXPECT_EQ(refused.error().limit(), 200);
    EXPECT_EQ(refused.error().display(), "队列已满（上限 200 条），请恢复在线状态后再写");
  }
  RawDb raw(path_);
  EXPECT_EQ(raw.count("u1"), 200);

  // The newest entry is r199, a delete; make r198's upsert the newest waiting one.
  ASSERT_TRUE(engine_->remove_ops({seqs[199]}));
  // Removing r199 left 199 entries, so this one fits as the 200th.
  enqueue("u1", OpKind::Upsert, "new", json{{"i", 200}});
  EXPECT_EQ(raw.count("u1"), 200);
  // The merge returns the number given to "new", one above the removed r199: the number was not
  // reused, and the refused attempts used none up.
  EXPECT_EQ(enqueue("u1", OpKind::Upsert, "new", json{{"i", 201}}), seqs[199] + 1);
  EXPECT_EQ(raw.count("u1"), 200);
  // A row without an entry is still refused, which shows that the merges around it succeed because
  // they add no row.
  EXPECT_FALSE(engine_->enqueue_op("u1", OpKind::Upsert, "other", json(1), std::nullopt));
  EXPECT_EQ(enqueue("u1", OpKind::Upsert, "r0", json{{"i", 0}}), seqs[0]) << "into a conflict";
  EXPECT_EQ(enqueue("u1", OpKind::Upsert, "r2", json{{"i", 2}}), seqs[2]);
  EXPECT_EQ(raw.count("u1"), 200);

  // The limit is kept per user, so u2 can still write while u1 is full.
  enqueue("u2", OpKind::Upsert, "A", json{{"i", 0}});
  EXPECT_EQ(raw.count("u2"), 1);
}

TEST_F(Engine, StuckEntriesLeaveRoomForNewEdits) {
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < OUTBOX_LIMIT; ++i) {
    seqs.push_back(enqueue("u1", OpKind::Upsert, "r" + std::to_string(i), json{{"i", i}}));
  }
  ASSERT_FALSE(engine_->enqueue_op("u1", OpKind::Upsert, "new", json(1), std::nullopt));
  // Two stuck entries leave 198 waiting, so n1 and n2 bring the count back to 200 and n3 is
  // refused.
  ASSERT_TRUE(engine_->mark_status({seqs[0], seqs[1]}, OpStatus::Stuck));

  enqueue("u1", OpKind::Upsert, "n1", json{{"i", 1}});
  enqueue("u1", OpKind::Upsert, "n2", json{{"i", 2}});
  auto refused = engine_->enqueue_op("u1", OpKind::Upsert, "n3", json(3), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_queue_full());
  // The table holds 202 rows, 200 waiting and 2 stuck, so the limit is not a limit on the rows
  // themselves.
  EXPECT_EQ(RawDb(path_).count("u1"), 202);
}

TEST_F(Engine, SequenceNumbersAreNeverGivenTwice) {
  enqueue("u1", OpKind::Delete, "A");
  const std::int64_t highest = enqueue("u1", OpKind::Delete, "B");
  // The highest entry is the one to remove: a plain SQLite rowid is the largest present plus one,
  // so B's number would be handed out again to C.
  ASSERT_TRUE(engine_->remove_ops({highest}));
  EXPECT_GT(enqueue("u1", OpKind::Delete, "C"), highest);
}

TEST_F(Engine, RemoveAndMarkIgnoreUnknownNumbers) {
  const std::int64_t a = enqueue("u1", OpKind::Upsert, "A", json{{"v", 1}}, "1");
  const std::int64_t b = enqueue("u1", OpKind::Upsert, "B", json{{"v", 2}});
  const auto before = ops("u1");

  EXPECT_TRUE(engine_->remove_ops({}));
  EXPECT_TRUE(engine_->mark_status({}, OpStatus::Stuck));
  // Neither number has been given out, and removing nothing still counts as success.
  EXPECT_TRUE(engine_->remove_ops({999, -1}));
  EXPECT_TRUE(engine_->mark_status({999}, OpStatus::Conflict));
  EXPECT_EQ(ops("u1"), before);

  // The repeated number and the unknown one must not disturb the change to a.
  ASSERT_TRUE(engine_->mark_status({a, a, 999}, OpStatus::Conflict));
  auto after = ops("u1");
  PendingOp expected = before[0];
  expected.status = OpStatus::Conflict;
  EXPECT_EQ(after[0], expected) << "only the status changes";
  // Going back to pending must restore the entry exactly, which would fail if marking also touched
  // the retry count or the timestamp.
  ASSERT_TRUE(engine_->mark_status({a}, OpStatus::Pending));
  EXPECT_EQ(ops("u1")[0], before[0]);

  ASSERT_TRUE(engine_->remove_ops({b, b, 999}));
  after = ops("u1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].seq, a);
}

TEST(EngineBounds, EmptyListsTouchNoConnection) {
  TempDir dir;
  PoolOptions none;
  // With no connection to hand out, an operation can succeed only if it returns before asking the
  // pool for one.
  none.max_connections = 0;
  // Keeps the wait short for the one call below that does ask for a connection and has to time
  // out.
  none.acquire_timeout = std::chrono::milliseconds(10);
  auto engine = SyncEngine::connect_file(dir.file("outbox.db"), none);
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_TRUE((*engine)->remove_ops({}));
  EXPECT_TRUE((*engine)->mark_status({}, OpStatus::Pending));
  auto needs_one = (*engine)->remove_ops({1});
  ASSERT_FALSE(needs_one);
  EXPECT_TRUE(needs_one.error().is_storage());
}

TEST_F(Engine, ListsLongerThanTheParameterLimitFailCleanly) {
  const std::int64_t kept = enqueue("u1", OpKind::Delete, "A");
  sqlite3* probe = nullptr;
  sqlite3_open(":memory:", &probe);
  // A limit of -1 only reads the current value. It is asked of the library at run time because
  // builds of SQLite differ in it.
  const auto limit =
      static_cast<std::size_t>(sqlite3_limit(probe, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
  sqlite3_close(probe);

  // Repeats one real number, so the list is too long by its length alone and any partial work
  // would show on that entry. If the limit were 10, 11 numbers would be refused.
  std::vector<std::int64_t> seqs(limit + 1, kept);
  auto removed = engine_->remove_ops(seqs);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is_storage());
  EXPECT_NE(removed.error().detail().find("too many sequence numbers"), std::string::npos);

  // The list now has exactly as many numbers as the limit. Marking needs one parameter more for
  // the status and fails; the removal below binds only the numbers and succeeds.
  seqs.pop_back();
  auto marked = engine_->mark_status(seqs, OpStatus::Stuck);
  ASSERT_FALSE(marked) << "the status takes one parameter too";
  EXPECT_TRUE(marked.error().is_storage());
  // The refused mark must have changed nothing, not even for a first part of the list.
  EXPECT_EQ(ops("u1").at(0).status, OpStatus::Pending);

  EXPECT_TRUE(engine_->remove_ops(seqs));
  EXPECT_TRUE(ops("u1").empty());
}

TEST_F(Engine, PayloadThatCannotBeWrittenIsASerializationErrorAndWritesNothing) {
  // These bytes are not valid UTF-8. The json object accepts them, but writing it out as text
  // fails.
  const json bad = {{"name", std::string("\xff\xfe")}};
  auto inserted = engine_->enqueue_op("u1", OpKind::Upsert, "A", bad, std::nullopt);
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(inserted.error().is_serialization());
  // Finding the prefix at position 0 with rfind is a test for how the text begins.
  EXPECT_EQ(inserted.error().display().rfind("序列化失败: ", 0), 0u);
  EXPECT_TRUE(ops("u1").empty());

  const std::int64_t seq = enqueue("u1", OpKind::Upsert, "A", json{{"v", 1}});
  // Repeats the failure on the merge path. The base version "9" must not be stored either, so the
  // entry is expected to keep its old payload and no base version.
  auto merged = engine_->enqueue_op("u1", OpKind::Upsert, "A", bad, "9");
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is_serialization());
  EXPECT_EQ(ops("u1"), (std::vector<PendingOp>{{seq, "u1", OpKind::Upsert, "A", json{{"v", 1}},
                                                std::nullopt, ops("u1")[0].local_ts, 0,
                                                OpStatus::Pending, std::nullopt, false}}));
}

TEST_F(Engine, UnreadableEntriesAreSetAsideWithoutHidingTheOthers) {
  const std::int64_t first = enqueue("u1", OpKind::Upsert, "ok", json{{"v", 1}});
  RawDb raw(path_);
  // Plants three rows, each damaged in one place: JSON cut off in the middle, text in the integer
  // column local_ts, and a blob in base_v. SQLite stores such values despite the declared column
  // types. They take the three numbers after first, which the expected list below relies on.
  raw.exec(
      "INSERT INTO pending_ops (user_id, op, id, payload_json, local_ts) VALUES "
      "('u1', 'upsert', 'A', '{\"note\":\"confidential', 1), "
      "('u1', 'upsert', 'B', '{}', 'soon');"
      "INSERT INTO pending_ops (user_id, op, id, payload_json, base_v, local_ts) VALUES "
      "('u1', 'delete', 'C', NULL, X'00', 1)");
  const std::int64_t last = enqueue("u1", OpKind::Upsert, "ok2", json{{"v", 2}});
  enqueue("u2", OpKind::Upsert, "A", json{{"v", 1}});

  auto listing = engine_->list_ops("u1");
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_EQ(listing->entries.size(), 2u);
  EXPECT_EQ(listing->entries[0].seq, first);
  EXPECT_EQ(listing->entries[1].seq, last);
  const struct {
    std::int64_t seq;
    const char* reason;
  } expected[] = {{first + 1, "payload_json is not valid JSON"},
                  {first + 2, "column local_ts holds text, expected an integer"},
                  {first + 3, "column base_v holds a blob, expected text"}};
  ASSERT_EQ(listing->unreadable.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const UnreadableOp& bad = listing->unreadable[i];
    EXPECT_EQ(bad.seq, expected[i].seq);
    EXPECT_NE(bad.reason.find(expected[i].reason), std::string::npos) << bad.reason;
    EXPECT_EQ(bad.reason.find("confidential"), std::string::npos) << "contents stay out of logs";
  }

  // One unreadable entry makes get_ops fail for the whole user, while list_ops returns the
  // readable ones; u2, whose rows are intact, is not affected.
  auto listed = engine_->get_ops("u1");
  ASSERT_FALSE(listed) << "get_ops still refuses a file it cannot read whole";
  EXPECT_EQ(listed.error().display().rfind("本地存储错误: ", 0), 0u);
  EXPECT_EQ(ops("u2").size(), 1u);

  // A new edit of the damaged row replaces the damaged payload.
  EXPECT_EQ(enqueue("u1", OpKind::Upsert, "A", json{{"v", 3}}), first + 1);
  listing = engine_->list_ops("u1");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 3u);
  EXPECT_EQ(listing->unreadable.size(), 2u);
}

TEST_F(Engine, OpeningAgainKeepsEntriesAndCompletesTheSchema) {
  const std::int64_t seq = enqueue("u1", OpKind::Upsert, "A", json{{"v", 1}});
  RawDb raw(path_);
  // Removes one index and one table, so opening again has to create what is missing while leaving
  // the queued entry alone.
  raw.exec("DROP INDEX idx_log_ts; DROP TABLE sync_meta;");

  auto again = SyncEngine::connect_file(path_);
  ASSERT_TRUE(again) << again.error().display();
  auto listed = (*again)->get_ops("u1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].seq, seq);
  // Each of the seven names exists once in the schema, so 7 means both dropped objects are back.
  EXPECT_EQ(raw.text("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('mirror_rows', "
                     "'idx_mirror_user', 'pending_ops', 'idx_ops_user', 'sync_meta', 'sync_log', "
                     "'idx_log_ts')"),
            "7");
}

TEST(EngineOpen, BadPathsAreStorageErrorsAndLeaveNothingBehind) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder"));

  // A missing parent stops the creation of the file itself. The folder already exists, which the
  // creation step tolerates, so there the error comes from SQLite's own open. The last two are
  // refused before either, as they name no file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("missing/outbox.db"), "cannot create"},
      {dir.file("folder"), "unable to open"},
      {"", "needs a file path"},
      {":memory:", "needs a file path"},
  };
  for (const auto& [path, detail] : cases) {
    auto engine = SyncEngine::connect_file(path);
    ASSERT_FALSE(engine) << path;
    EXPECT_TRUE(engine.error().is_storage());
    EXPECT_EQ(engine.error().display().rfind("本地存储错误: ", 0), 0u);
    EXPECT_NE(engine.error().detail().find(detail), std::string::npos) << engine.error().detail();
  }
  // The missing parent directory must not have been created on the way to the error.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(EngineOpen, ARelativePathIsFixedAtOpenAndNeverReadAsAUri) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // SQLite could read this name as a URI for a database in memory; here it has to be an ordinary
  // file name, question mark included.
  const std::string name = "file:outbox.db?mode=memory";
  auto engine = SyncEngine::connect_file(name);
  // The directory is restored before the first assertion, so a failure cannot leave later tests in
  // the temporary one. The enqueue then runs with another current directory, and the file must
  // still be the one in dir.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE((*engine)->enqueue_op("u1", OpKind::Delete, "A", std::nullopt, std::nullopt));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / name));
  // The path is absolute and so does not begin with "file:", which keeps this connection from
  // reading it as a URI as well.
  RawDb raw((dir.path() / name).string());
  EXPECT_EQ(raw.count("u1"), 1);
}

TEST_F(Engine, ConcurrentEnqueuesForOneUserStopAtExactlyTheLimit) {
  // 12 threads with 25 attempts each make 300, so 200 must be inserted and 100 refused.
  constexpr int kThreads = 12;
  constexpr int kPerThread = 25;
  std::atomic<int> inserted{0}, full{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the thread runs; the
    // counters are shared by reference and are atomic.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and step together make every id unique, such as "3-7", so no attempt can merge
        // and each needs a place of its own.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto seq = engine_->enqueue_op("u1", OpKind::Upsert, id, json{{"id", id}}, std::nullopt);
        if (seq) {
          ++inserted;
        } else if (seq.error().is_queue_full()) {
          ++full;
        } else {
          // Anything but a full queue, such as a lock timeout, counts as a failure here.
          // ADD_FAILURE does not end the thread, so all attempts are still made and the totals
          // stay meaningful.
          ++other;
          ADD_FAILURE() << seq.error().display();
        }
      }
    });
  }
  // Other users and readers keep the file busy meanwhile.
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      auto seq =
          engine_->enqueue_op("u2", OpKind::Delete, std::to_string(i), std::nullopt, std::nullopt);
      auto listed = engine_->get_ops("u1");
      // Takes a pointer to each error, or null on success, so both results go through one check;
      // seq and listed outlive the loop.
      for (const SyncError* error :
           {seq ? nullptr : &seq.error(), listed ? nullptr : &listed.error()}) {
        if (error != nullptr) {
          ++other;
          ADD_FAILURE() << error->display();
        }
      }
    }
  });
  // All threads must have ended before the counters and the store are checked, and before the
  // locals they refer to go away.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(inserted, OUTBOX_LIMIT);
  EXPECT_EQ(full, kThreads * kPerThread - OUTBOX_LIMIT);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ops("u1").size(), 200u);
  // Deletes do not merge and u2 has its own limit, so all 60 are there although u1 was full.
  EXPECT_EQ(ops("u2").size(), 60u);
}

TEST_F(Engine, ConcurrentUpsertsOfOneRowAllLandInOneEntry) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized, so no lock is needed.
  std::vector<std::int64_t> seqs(8, -1);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto seq = engine_->enqueue_op("u1", OpKind::Upsert, "A", json{{"t", t}}, std::nullopt);
      // A failed enqueue leaves -1 in place, which differs from the number the other threads got.
      if (seq) seqs[t] = *seq;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::int64_t seq : seqs) EXPECT_EQ(seq, seqs[0]);
  // Needed beside the comparison above, which would also hold if every thread had failed and left
  // -1.
  EXPECT_EQ(ops("u1").size(), 1u);
}

}  // namespace
}  // namespace vqr::sync
