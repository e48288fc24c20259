// Entries, their texts and errors, and the conversion of a row into an entry.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <vector>

#include "vqr/sync/engine.hpp"

namespace vqr::sync {
namespace {

using nlohmann::json;

// Pins down the texts that kinds and statuses are stored and shown as, the messages that errors
// display, the unit of the clock, and how row_to_op turns one SQLite row into a PendingOp. The
// plain cases call the conversions directly. The RowToOp cases need no table: convert builds a
// SELECT of constant expressions named like the outbox columns, steps it to its single row and
// hands the live statement to row_to_op. A case overrides or drops columns and then checks either
// the resulting entry or the storage error.
TEST(Records, KindAndStatusTexts) {
  EXPECT_EQ(to_stored(OpKind::Upsert), "upsert");
  EXPECT_EQ(to_stored(OpKind::Delete), "delete");
  EXPECT_EQ(display_name(OpKind::Upsert), "Upsert");
  EXPECT_EQ(display_name(OpKind::Delete), "Delete");
  EXPECT_EQ(to_stored(OpStatus::Pending), "pending");
  EXPECT_EQ(to_stored(OpStatus::Conflict), "conflict");
  EXPECT_EQ(to_stored(OpStatus::Stuck), "stuck");

  // Reading back is exact about case and blanks: "Delete", "DELETE" and "delete " with a trailing
  // blank fall to Upsert, as does an empty text. An unknown text is thus no error, just an upsert.
  const std::vector<std::pair<std::string, OpKind>> kinds = {
      {"upsert", OpKind::Upsert}, {"delete", OpKind::Delete}, {"Delete", OpKind::Upsert},
      {"DELETE", OpKind::Upsert}, {"", OpKind::Upsert},       {"delete ", OpKind::Upsert}};
  for (const auto& [text, kind] : kinds) EXPECT_EQ(op_kind_from_stored(text), kind) << text;

  // Statuses follow the same rule with Pending as the fallback, so "Stuck" with a capital reads as
  // Pending and not as Stuck.
  const std::vector<std::pair<std::string, OpStatus>> statuses = {
      {"pending", OpStatus::Pending}, {"conflict", OpStatus::Conflict}, {"stuck", OpStatus::Stuck},
      {"Stuck", OpStatus::Pending},   {"CONFLICT", OpStatus::Pending},  {"", OpStatus::Pending}};
  for (const auto& [text, status] : statuses) {
    EXPECT_EQ(op_status_from_stored(text), status) << text;
  }
}

TEST(Records, ErrorTexts) {
  const SyncError full = SyncError::queue_full(200);
  EXPECT_TRUE(full.is_queue_full());
  EXPECT_EQ(full.limit(), 200);
  EXPECT_EQ(full.display(), "队列已满（上限 200 条），请恢复在线状态后再写");
  // A second limit shows that the number in the message comes from the argument and is not a fixed
  // 200.
  EXPECT_EQ(SyncError::queue_full(7).display(), "队列已满（上限 7 条），请恢复在线状态后再写");

  const SyncError ser = SyncError::serialization("bad utf-8");
  EXPECT_TRUE(ser.is_serialization());
  EXPECT_EQ(ser.display(), "序列化失败: bad utf-8");

  const SyncError st = SyncError::storage("disk I/O error");
  EXPECT_TRUE(st.is_storage());
  // limit() has a meaning for a full queue; for a storage error it reads 0.
  EXPECT_EQ(st.limit(), 0);
  EXPECT_EQ(st.display(), "本地存储错误: disk I/O error");
}

TEST(Records, NowMillisIsWallClockInMilliseconds) {
  using namespace std::chrono;
  // Two readings of the system clock bracket the call. The bounds are inclusive because all three
  // readings can fall within the same millisecond, while a clock counting seconds or starting at
  // boot would land far outside them.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t now = now_millis();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

// Runs a SELECT whose columns stand in for a row of pending_ops, so that each
// case can change one column's value, type or name.
class RowToOp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db_); }

  // The values in changes are SQL expressions, not plain texts: "7" yields an integer column,
  // "'7'" a text one and "NULL" no value. Drops are applied after changes, so a column named in
  // both is gone.
  Result<PendingOp> convert(const std::map<std::string, std::string>& changes,
                            const std::vector<std::string>& dropped = {}) {
    std::map<std::string, std::string> columns = {{"seq", "7"},
                                                  {"user_id", "'u1'"},
                                                  {"op", "'upsert'"},
                                                  {"id", "'A'"},
                                                  {"payload_json", "NULL"},
                                                  {"base_v", "'1001'"},
                                                  {"local_ts", "1700000000123"},
                                                  {"retry", "3"},
                                                  {"status", "'pending'"}};
    for (const auto& [name, expr] : changes) columns[name] = expr;
    for (const auto& name : dropped) columns.erase(name);
    std::string sql = "SELECT ";
    for (const auto& [name, expr] : columns) {
      // "SELECT " is 7 characters long, so a longer string means a column is already there and a
      // comma is due.
      if (sql.size() > 7) sql += ", ";
      sql += expr + " AS " + name;
    }
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The conversion has to happen while the statement stands on its row; finalizing ends the life
    // of the column values SQLite hands out.
    auto op = row_to_op(stmt);
    sqlite3_finalize(stmt);
    return op;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(RowToOp, ReadsEveryColumn) {
  // The keys are stored as b, a and expected as a, b: the payload is compared as a JSON value, so
  // the order of keys in the text does not matter.
  auto op = convert({{"payload_json", "'{\"b\":1,\"a\":[true,null]}'"}});
  ASSERT_TRUE(op) << op.error().display();
  EXPECT_EQ(op->seq, 7);
  EXPECT_EQ(op->user_id, "u1");
  EXPECT_EQ(op->op, OpKind::Upsert);
  EXPECT_EQ(op->id, "A");
  EXPECT_EQ(op->payload, json::parse(R"({"a":[true,null],"b":1})"));
  EXPECT_EQ(op->base_v, "1001");
  EXPECT_EQ(op->local_ts, 1700000000123);
  EXPECT_EQ(op->retry, 3);
  EXPECT_EQ(op->status, OpStatus::Pending);
}

TEST_F(RowToOp, OptionalColumnsAndTexts) {
  struct Case {
    std::map<std::string, std::string> changes;
    std::optional<json> payload;
    std::optional<std::string> base_v;
    OpKind op;
    OpStatus status;
  };
  // SQL NULL and the JSON text null are kept apart: the first gives an entry without a payload,
  // the second a payload that is JSON null. An empty optional would not equal json(nullptr).
  const std::vector<Case> cases = {
      {{{"payload_json", "NULL"}}, std::nullopt, "1001", OpKind::Upsert, OpStatus::Pending},
      {{{"payload_json", "'null'"}}, json(nullptr), "1001", OpKind::Upsert, OpStatus::Pending},
      {{{"payload_json", "'\"x\"'"}, {"base_v", "NULL"}},
       json("x"),
       std::nullopt,
       OpKind::Upsert,
       OpStatus::Pending},
      {{{"op", "'delete'"}, {"status", "'stuck'"}},
       std::nullopt,
       "1001",
       OpKind::Delete,
       OpStatus::Stuck},
      {{{"op", "'Delete'"}, {"status", "'conflict'"}},
       std::nullopt,
       "1001",
       OpKind::Upsert,
       OpStatus::Conflict},
      {{{"status", "'Conflict'"}}, std::nullopt, "1001", OpKind::Upsert, OpStatus::Pending},
  };
  for (const auto& c : cases) {
    auto op = convert(c.changes);
    ASSERT_TRUE(op) << op.error().display();
    // The label is the expression of the first changed column by name, so the case that changes
    // both payload_json and base_v is labelled with base_v's "NULL".
    EXPECT_EQ(op->payload, c.payload) << c.changes.begin()->second;
    EXPECT_EQ(op->base_v, c.base_v);
    EXPECT_EQ(op->op, c.op);
    EXPECT_EQ(op->status, c.status);
  }
}

TEST_F(RowToOp, FindsColumnsByNameInAnyOrder) {
  sqlite3_stmt* stmt = nullptr;
  // The columns come in another order than in the other cases, with an unknown one at the end, so
  // reading by position would fail and the extra column must be ignored.
  ASSERT_EQ(sqlite3_prepare_v2(db_,
                               "SELECT 'conflict' AS status, 2 AS retry, 5 AS local_ts, NULL AS "
                               "base_v, '[1]' AS payload_json, 'B' AS id, 'delete' AS op, 'u' "
                               "AS user_id, 9 AS seq, 'extra' AS other",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  auto op = row_to_op(stmt);
  sqlite3_finalize(stmt);
  ASSERT_TRUE(op) << op.error().display();
  EXPECT_EQ(*op, (PendingOp{9, "u", OpKind::Delete, "B", json::parse("[1]"), std::nullopt, 5, 2,
                            OpStatus::Conflict, std::nullopt, false}));
}

TEST_F(RowToOp, BadRowsAreStorageErrors) {
  struct Case {
    std::map<std::string, std::string> changes;
    std::vector<std::string> dropped;
    std::string detail_part;
  };
  // Payload text must be one complete JSON document, so an empty text or trailing characters are
  // refused. Types are checked as SQLite holds them, without conversion: the text '7' is no seq
  // although SQLite could turn it into an integer. NULL is refused for retry and user_id, though
  // base_v and payload_json may hold it.
  const std::vector<Case> cases = {
      {{{"payload_json", "'{'"}}, {}, "cannot be decoded"},
      {{{"payload_json", "''"}}, {}, "cannot be decoded"},
      {{{"payload_json", "'{\"a\":1} x'"}}, {}, "cannot be decoded"},
      {{}, {"status"}, "no column status"},
      {{}, {"payload_json"}, "no column payload_json"},
      {{{"seq", "'7'"}}, {}, "column seq holds text"},
      {{{"local_ts", "1.5"}}, {}, "column local_ts holds a real number"},
      {{{"retry", "NULL"}}, {}, "column retry holds NULL"},
      {{{"user_id", "NULL"}}, {}, "column user_id holds NULL"},
      {{{"op", "1"}}, {}, "column op holds an integer"},
      {{{"base_v", "1002"}}, {}, "column base_v holds an integer"},
      {{{"payload_json", "X'7B7D'"}}, {}, "column payload_json holds a blob"},
  };
  for (const auto& c : cases) {
    auto op = convert(c.changes, c.dropped);
    ASSERT_FALSE(op) << c.detail_part;
    EXPECT_TRUE(op.error().is_storage());
    // rfind with position 0 can match at the very start alone, which makes it a "starts with"
    // check.
    EXPECT_EQ(op.error().display().rfind("本地存储错误: ", 0), 0u) << op.error().display();
    EXPECT_NE(op.error().detail().find(c.detail_part), std::string::npos) << op.error().detail();
  }
}

}  // namespace
}  // namespace vqr::sync
