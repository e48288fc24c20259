// The install id, the sync journal and the copy of what the agent has seen:
// the parts of the store file besides the outbox itself.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "store_fixture.hpp"

namespace vqr::sync {
namespace {

using nlohmann::json;
using testing::StoreTest;

// Checks what the store keeps beside its queue by writing through the engine's calls and reading
// back through the engine, through the raw bytes of the file or through a second SQLite
// connection. The fixture opens a fresh file for each test, and the engine stays open while the
// file is inspected from outside. The helpers turn a failed call into a test failure and hand back
// an empty value, so the comparison after them still runs. The last test goes the other way: it
// writes a file with plain SQL first and then lets the engine open it.
class RecordsStore : public StoreTest {
 protected:
  std::string reopen_install_id() {
    // The fixture's reference is dropped before the file is opened again, so the id that comes
    // back has to be read from the file and not from an engine still in memory.
    engine_.reset();
    auto opened = SyncEngine::connect_file(path_);
    EXPECT_TRUE(opened) << opened.error().display();
    engine_ = std::move(*opened);
    auto id = engine_->install_id();
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : "";
  }

  std::vector<LogEvent> log(const std::string& user, std::int64_t limit = LOG_LIMIT) {
    auto events = engine_->list_log(user, limit);
    EXPECT_TRUE(events) << events.error().display();
    return events ? *events : std::vector<LogEvent>{};
  }

  std::vector<MirrorItem> rows(const std::string& user) {
    auto listed = engine_->mirror_rows(user);
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? *listed : std::vector<MirrorItem>{};
  }

  // The main database file alone, read in binary mode so that no byte is translated. The engine
  // may still have it open.
  std::string file_bytes() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(RecordsStore, TheInstallIdIsMadeOnceAndKeptWithTheFile) {
  // The vector has its full size before a thread starts, so the references the threads write
  // through stay valid, and no two threads share an element.
  std::vector<std::string> first(4);
  std::vector<std::thread> callers;
  for (auto& each : first) {
    callers.emplace_back([&] {
      auto id = engine_->install_id();
      if (id) each = *id;
    });
  }
  for (auto& caller : callers) caller.join();
  // regex_match must cover the whole string, so this demands exactly 32 lowercase hex digits. A
  // call that failed leaves its string empty and is caught here or in the next comparison.
  EXPECT_TRUE(std::regex_match(first[0], std::regex("[0-9a-f]{32}"))) << first[0];
  for (const auto& each : first) EXPECT_EQ(each, first[0]) << "concurrent first calls agree";
  EXPECT_EQ(reopen_install_id(), first[0]);

  // A second file in a directory of its own: the id belongs to the file, not to the process or the
  // machine.
  vqr::test::TempDir other;
  auto another = SyncEngine::connect_file(other.file("outbox.db"));
  ASSERT_TRUE(another);
  EXPECT_NE(*(*another)->install_id(), first[0]);
}

TEST_F(RecordsStore, TheJournalKeepsEachUsersNewestThousandEvents) {
  // These are written first and so hold the lowest ids in the table. A cap counted over all users
  // together would drop them before any event of u1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine_->append_log("u2", "discard", {{"n", i}}));
  std::int64_t last = 0;
  // With a limit of 1000 this writes events 0 to 1004, and the newest thousand are 5 to 1004.
  for (int i = 0; i < LOG_LIMIT + 5; ++i) {
    auto id = engine_->append_log("u1", "run", {{"committed", i}, {"a", {{"z", 1}, {"b", 2}}}});
    ASSERT_TRUE(id) << id.error().display();
    // Ids must keep rising even while old events are being trimmed, because the listing order is
    // checked by id further down.
    EXPECT_GT(*id, last);
    last = *id;
  }
  const auto u1 = log("u1");
  ASSERT_EQ(u1.size(), static_cast<std::size_t>(LOG_LIMIT));
  EXPECT_EQ(u1.front().id, last);
  // JSON objects compare by key and value, so this says nothing about the order of keys in the
  // file; the raw column read below does.
  EXPECT_EQ(u1.front().detail, (json{{"a", {{"b", 2}, {"z", 1}}}, {"committed", LOG_LIMIT + 4}}));
  EXPECT_EQ(u1.back().detail["committed"], 5) << "the five oldest went";
  for (std::size_t i = 1; i < u1.size(); ++i) EXPECT_LT(u1[i].id, u1[i - 1].id);
  // Not strictly greater, as events written in quick succession can carry the same time.
  EXPECT_GE(u1.front().ts, u1.back().ts);

  // Another user's events are neither capped nor listed with them.
  const auto u2 = log("u2");
  ASSERT_EQ(u2.size(), 3u);
  EXPECT_EQ(u2[0].event, "discard");
  EXPECT_EQ(u2[0].detail, (json{{"n", 2}}));
  EXPECT_EQ(log("u1", 2).size(), 2u);
  EXPECT_TRUE(log("nobody").empty());

  // list_log returns parsed JSON, so the stored text itself has to be read through a separate
  // connection.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT detail FROM sync_log WHERE id = ?", -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(stmt, 1, last);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // Keys come out sorted and without spaces, and 1004 is the last value of the loop, LOG_LIMIT +
  // 4. The text pointer is good until the statement is finalized, so the comparison comes first.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
               R"({"a":{"b":2,"z":1},"committed":1004})")
      << "stored compact";
  // An unfinished statement would keep its read lock and make sqlite3_close refuse, so it goes
  // before the update and the close.
  sqlite3_finalize(stmt);
  // A detail damaged in the file reads as null, and the rest still lists.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE sync_log SET detail = '{' WHERE user_id = 'u2' AND id = (SELECT "
                         "MIN(id) FROM sync_log WHERE user_id = 'u2')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const auto damaged = log("u2");
  ASSERT_EQ(damaged.size(), 3u);
  // The damaged event is u2's oldest, n = 0, which stands last in a newest-first list of three, at
  // index 2. Its neighbour n = 1 is untouched.
  EXPECT_EQ(damaged[2].detail, nullptr);
  EXPECT_EQ(damaged[1].detail, (json{{"n", 1}}));
}

TEST_F(RecordsStore, TheMirrorKeepsEachUsersRowsWithoutThePassword) {
  // The two rows differ on purpose: B is handed over before A, one version is a number and the
  // other a string, and one password is text and the other null. What comes back is sorted by id,
  // has both versions as text and has no password key in either row.
  const json a = {
      {"id", "B"}, {"owner", "甲"}, {"version", 1002}, {"cloudPlatformPassword", "s3cret-pw"}};
  const json b = {
      {"id", "A"}, {"owner", "乙"}, {"version", "1001"}, {"cloudPlatformPassword", nullptr}};
  const std::int64_t before = now_millis();
  auto stored = engine_->mirror_put_rows("u1", {a, b});
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, 2);
  ASSERT_TRUE(engine_->mirror_put_rows("u2", {{{"id", "A"}, {"owner", "别人的"}}}));
  // Names that would meet in one "<user>:<id>" key stay apart.
  ASSERT_TRUE(engine_->mirror_put_rows("a:b", {{{"id", "c"}, {"n", 1}}}));
  // User "a:b" with id "c" and user "a" with id "b:c" both join to "a:b:c". Under such a key this
  // second write would replace the first, and n would read 2 for both.
  ASSERT_TRUE(engine_->mirror_put_rows("a", {{{"id", "b:c"}, {"n", 2}}}));

  auto u1 = rows("u1");
  ASSERT_EQ(u1.size(), 2u);
  EXPECT_EQ(u1[0].value, (json{{"id", "A"}, {"owner", "乙"}, {"version", "1001"}}));
  EXPECT_EQ(u1[1].value, (json{{"id", "B"}, {"owner", "甲"}, {"version", "1002"}}));
  EXPECT_GE(u1[0].synced_at, before);
  EXPECT_EQ(rows("u2")[0].value["owner"], "别人的");
  EXPECT_EQ(rows("a:b")[0].value["n"], 1);
  EXPECT_EQ(rows("a")[0].value["n"], 2);
  // Leaving the password out of the returned rows would not be enough; it must not have reached
  // the file either.
  EXPECT_EQ(file_bytes().find("s3cret-pw"), std::string::npos);

  // A newer copy replaces the row; a row the server deleted goes.
  ASSERT_TRUE(
      engine_->mirror_put_rows("u1", {{{"id", "A"}, {"owner", "新"}, {"version", "1005"}}}));
  auto removed = engine_->mirror_delete_rows("u1", {"B", "B", "missing"});
  ASSERT_TRUE(removed);
  // The count is of rows that went, not of ids passed: the second "B" finds nothing left and
  // "missing" never matched.
  EXPECT_EQ(*removed, 1);
  u1 = rows("u1");
  ASSERT_EQ(u1.size(), 1u);
  EXPECT_EQ(u1[0].value, (json{{"id", "A"}, {"owner", "新"}, {"version", "1005"}}));
  EXPECT_EQ(rows("u2").size(), 1u) << "another user's copy of the row stays";
  EXPECT_TRUE(rows("nobody").empty());

  // All rows or none: a row that cannot be kept stores nothing.
  EXPECT_FALSE(engine_->mirror_put_rows("u1", {{{"id", "C"}}, {{"no", "id"}}}));
  // The row with id "C" is valid and comes before the one without an id, so a write that stopped
  // halfway would show up here as a second row.
  EXPECT_EQ(rows("u1").size(), 1u);
}

TEST_F(RecordsStore, PagesAreKeptPerUserUnderTheirKey) {
  // The password sits inside an array element. Removing it must reach nested objects, and the
  // element stays in its place as an empty object so the items keep their count.
  const json page = {{"items", {{{"elevatorId", 1}}, {{"cloudPlatformPassword", "pw-in-page"}}}},
                     {"meta", {{"nextCursor", "x"}}}};
  ASSERT_TRUE(engine_->mirror_put_page("u1", "elevators:page:1", page));
  ASSERT_TRUE(engine_->mirror_put_page("u2", "elevators:page:1", json::array()));
  auto got = engine_->mirror_page("u1", "elevators:page:1");
  // Two layers: the outer value says whether the call worked, the inner one whether a page is kept
  // under that key.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->value, (json{{"items", {{{"elevatorId", 1}}, json::object()}},
                                 {"meta", {{"nextCursor", "x"}}}}));
  EXPECT_EQ(file_bytes().find("pw-in-page"), std::string::npos);
  EXPECT_EQ((*engine_->mirror_page("u2", "elevators:page:1"))->value, json::array());
  // The star unwraps the call's result, so what is tested is the missing page and not a failed
  // call.
  EXPECT_FALSE(*engine_->mirror_page("u1", "elevators:page:2"));
  EXPECT_FALSE(*engine_->mirror_page("u3", "elevators:page:1"));

  // A page whose content is null is still a kept page. It replaces the earlier one and must not
  // read back as absent.
  ASSERT_TRUE(engine_->mirror_put_page("u1", "elevators:page:1", nullptr));
  got = engine_->mirror_page("u1", "elevators:page:1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->value, nullptr);
}

// A file made before the copy's pages existed: the seven first tables only,
// with an entry and a copied row.
TEST_F(RecordsStore, AFileMadeBeforeThePagesTableOpensWithEverythingItHeld) {
  const std::string old_path = dir_.file("old.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(old_path.c_str(), &db), SQLITE_OK);
  // pending_ops is created here without the fields_json and sent columns that files made by the
  // engine have, and no table for pages exists.
  ASSERT_EQ(sqlite3_exec(
                db,
                "CREATE TABLE mirror_rows (key TEXT PRIMARY KEY, user_id TEXT NOT NULL, id TEXT "
                "NOT NULL, row_json TEXT NOT NULL, synced_at INTEGER NOT NULL);"
                "CREATE INDEX idx_mirror_user ON mirror_rows(user_id);"
                "CREATE TABLE pending_ops (seq INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT "
                "NOT NULL, op TEXT NOT NULL CHECK (op IN ('upsert','delete')), id TEXT NOT NULL, "
                "payload_json TEXT, base_v TEXT, local_ts INTEGER NOT NULL, retry INTEGER NOT "
                "NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN "
                "('pending','conflict','stuck')));"
                "CREATE INDEX idx_ops_user ON pending_ops(user_id, seq);"
                "CREATE TABLE sync_meta (key TEXT PRIMARY KEY, user_id TEXT, name TEXT, value "
                "TEXT);"
                "CREATE TABLE sync_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT "
                "NULL, user_id TEXT NOT NULL, event TEXT NOT NULL, detail TEXT);"
                "CREATE INDEX idx_log_ts ON sync_log(ts);"
                "INSERT INTO pending_ops (user_id, op, id, payload_json, base_v, local_ts) "
                "VALUES ('u1', 'upsert', 'A', '{\"id\":\"A\"}', '4', 1);"
                "INSERT INTO mirror_rows VALUES ('u1:A', 'u1', 'A', '{\"id\":\"A\"}', 7);"
                "INSERT INTO sync_log (ts, user_id, event, detail) VALUES (3, 'u1', 'run', '{}');",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // The first pass opens the file in its old shape, the second opens what the first one left, so
  // bringing the file up to date must be repeatable without loss.
  for (int open = 0; open < 2; ++open) {
    auto opened = SyncEngine::connect_file(old_path);
    ASSERT_TRUE(opened) << opened.error().display();
    SyncEngine& old = **opened;
    auto entries = old.get_ops("u1");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].base_v, "4");
    auto copied = old.mirror_rows("u1");
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->size(), 1u);
    EXPECT_EQ((*copied)[0], (MirrorItem{{{"id", "A"}}, 7}));
    auto events = old.list_log("u1", 10);
    ASSERT_TRUE(events);
    // Each pass appends one event after this check: one event is found on the first pass, two on
    // the second.
    EXPECT_EQ(events->size(), static_cast<std::size_t>(open + 1));
    ASSERT_TRUE(old.append_log("u1", "run", json::object()));
    ASSERT_TRUE(old.mirror_put_page("u1", "k", {{"open", open}}));
    EXPECT_EQ((*old.mirror_page("u1", "k"))->value, (json{{"open", open}}));
  }
}

}  // namespace
}  // namespace vqr::sync
