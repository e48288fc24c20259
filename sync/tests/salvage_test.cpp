// A damaged outbox file is set aside as it was found and what it still holds
// goes on in a fresh file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "vqr/sync/engine.hpp"
#include "vqr/test/files.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::sync {
namespace {

using nlohmann::json;
using vqr::test::read_bytes;
using vqr::test::write_bytes;

// Damages an outbox file, opens it through the engine and checks both halves of the outcome: the
// old file kept under a new name, and a fresh file at the old path that holds the readable
// entries. Entries are built from their number alone, so each one that returns can be rebuilt from
// its sequence number and compared in full. The engine is closed whenever the file is altered, and
// the damaged bytes are read before the opening because the opening renames the file. The
// remaining tests cover a schema with additions, a file that never was a database, and a locked
// file that must be left alone.
constexpr int kEntries = 120;

json row(int i) {
  return {{"id", "R" + std::to_string(i)},
          {"cloudPlatformPassword", "pw-" + std::to_string(i)},
          {"note", std::string(300, static_cast<char>('a' + i % 26))}};
}

void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
  sqlite3_free(message);
  sqlite3_close(db);
}

std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Matches anything named after the outbox with a dot and a suffix, except its key. The outbox
    // itself has no second dot, so it is not counted, while a leftover working copy with such a
    // name would be.
    if (name.rfind("outbox.db.", 0) == 0 && name != "outbox.db.key") found.push_back(entry.path());
  }
  return found;
}

class Salvage : public ::testing::Test {
 protected:
  // kEntries entries of one user, the first five removed again, so the
  // counter stands above every key in the file.
  void SetUp() override {
    auto engine = SyncEngine::connect_file(path_);
    ASSERT_TRUE(engine) << engine.error().display();
    for (int i = 0; i < kEntries; ++i) {
      ASSERT_TRUE(
          (*engine)->enqueue_op("u1", OpKind::Upsert, "R" + std::to_string(i), row(i), "1"));
    }
    ASSERT_TRUE((*engine)->enqueue_op("u1", OpKind::Delete, "gone", std::nullopt, std::nullopt));
    // Entries 1 to 120 stay, and the one numbered 121 is queued and removed again. The highest key
    // in the table is then 120 while the counter stands at 121, so the two can be told apart
    // later.
    ASSERT_TRUE((*engine)->remove_ops({kEntries + 1}));
    key_ = read_bytes(key_path_);
  }

  // The order of these members matters: each path is built from the one before it, and members are
  // initialised in the order they are declared.
  vqr::test::TempDir dir_;
  std::string path_ = dir_.file("outbox.db");
  std::string key_path_ = path_ + ".key";
  std::string key_;
};

struct Damage {
  const char* name;
  // Expected both in the report and as part of the set-aside file's name.
  const char* reason;
  void (*apply)(const std::string& path);
  int at_least;  // entries that must come back
};

const Damage kDamage[] = {
    {"header overwritten", "damaged-header",
     [](const std::string& path) {
       // Opening for reading and writing together keeps the content; output mode alone would empty
       // the file first.
       std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
       // These 16 bytes take the place of the format string every SQLite file starts with. The
       // pages behind it are whole, so all entries must return.
       f.write("this is no db...", 16);
     },
     kEntries},
    // Cut within the entries' pages, past the schema's own pages before them.
    {"cut short", "truncated",
     [](const std::string& path) {
       // A file of N pages is cut to N * 3072 + 100 bytes, which is never a multiple of 4096, so
       // the last page is always a partial one.
       std::filesystem::resize_file(path, std::filesystem::file_size(path) * 3 / 4 + 100);
     },
     10},
    {"a page in the middle overwritten", "corrupt",
     [](const std::string& path) {
       std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
       // Integer division rounds down to a page start: a file of 45 pages has its middle at 92160,
       // which becomes 22 * 4096 = 90112. Exactly one page is hit.
       f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path) / 2 / 4096 * 4096));
       const std::string junk(4096, '\xA5');
       f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
     },
     10},
};

TEST_F(Salvage, ADamagedFileIsSetAsideAndItsReadableEntriesGoOnInAFreshOne) {
  for (const Damage& damage : kDamage) {
    SCOPED_TRACE(damage.name);
    // The framework has already run SetUp once for this test. Each case clears the outbox, its key
    // and earlier set-aside files and builds them anew, so no case sees what another left.
    TearDown();
    for (const auto& old : set_aside_files(dir_.path())) std::filesystem::remove(old);
    std::filesystem::remove(path_);
    std::filesystem::remove(key_path_);
    SetUp();
    damage.apply(path_);
    const std::string damaged = read_bytes(path_);

    auto opened = SyncEngine::connect_file(path_);
    ASSERT_TRUE(opened) << opened.error().display();
    auto& engine = **opened;
    ASSERT_TRUE(engine.salvaged());
    const SalvageReport& report = *engine.salvaged();
    EXPECT_EQ(report.reason, damage.reason);
    EXPECT_EQ(report.set_aside.rfind(
                  std::filesystem::absolute(path_).string() + "." + damage.reason + "-", 0),
              0u)
        << report.set_aside;
    // The working file may be copied and read during the salvage, but what is kept must equal the
    // file as it was found.
    EXPECT_EQ(read_bytes(report.set_aside), damaged) << "set aside byte for byte";
    EXPECT_EQ(set_aside_files(dir_.path()).size(), 1u) << "no working copies left behind";
    // The key file is neither replaced nor moved; the entries' passwords are checked below.
    EXPECT_EQ(read_bytes(key_path_), key_);

    auto listed = engine.get_ops("u1");
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(static_cast<std::int64_t>(listed->size()), report.entries);
    EXPECT_GE(report.entries, damage.at_least);
    // Complete must be true exactly when all 120 entries returned, and false as soon as one is
    // lost.
    EXPECT_EQ(report.complete, report.entries == kEntries);
    for (const PendingOp& op : *listed) {
      // Sequence numbers start at 1 and rows at 0, so entry 3 is compared with row 2. This also
      // shows that salvaged entries keep their numbers.
      const int i = static_cast<int>(op.seq) - 1;
      EXPECT_EQ(op.payload, row(i)) << "entry " << op.seq << ", password included";
      EXPECT_EQ(op.base_v, "1");
    }

    auto next = engine.enqueue_op("u1", OpKind::Delete, "new", std::nullopt, std::nullopt);
    ASSERT_TRUE(next) << next.error().display();
    // 121 went to the entry that was removed, so the next number must be 122 or more, although no
    // remaining entry shows that 121 was ever used.
    EXPECT_GT(*next, kEntries + 1) << "a number given out before is not given again";

    // The fresh file opens as an ordinary outbox from then on.
    auto again = SyncEngine::connect_file(path_);
    ASSERT_TRUE(again) << again.error().display();
    // The report belongs to the opening that did the salvage, not to the file.
    EXPECT_FALSE((*again)->salvaged());
  }
}

TEST_F(Salvage, TablesAndColumnsOfAnotherSchemaStepAreCarriedAsTheyAre) {
  // Adds a column, a table without rowids, which SQLite stores as an index tree, a blob with a
  // zero byte, a NULL and a version number. None of it may be dropped for being unfamiliar.
  run_sql(path_,
          "ALTER TABLE pending_ops ADD COLUMN intent TEXT;"
          "UPDATE pending_ops SET intent = 'fields:' || id;"
          "CREATE TABLE later_table (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;"
          "INSERT INTO later_table VALUES ('a', x'00ff'), ('b', NULL);"
          "PRAGMA user_version = 7;");
  // The temporary stream is closed at the end of this statement, so the four bytes are in the file
  // before the engine opens it.
  std::fstream(path_, std::ios::in | std::ios::out | std::ios::binary).write("XXXX", 4);

  auto opened = SyncEngine::connect_file(path_);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE((*opened)->salvaged());
  EXPECT_TRUE((*opened)->salvaged()->complete);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // Gives the first column of the first row, "NULL" for a null value and an empty text when there
  // is no row. The text is copied before the statement is finalized, which ends the pointer's
  // life.
  auto one = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string text;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* value = sqlite3_column_text(stmt, 0);
      text = value ? reinterpret_cast<const char*>(value) : "NULL";
    }
    sqlite3_finalize(stmt);
    return text;
  };
  // The third entry was queued with i = 2, hence R2.
  EXPECT_EQ(one("SELECT intent FROM pending_ops WHERE seq = 3"), "fields:R2");
  // hex() of NULL is an empty text, so "b:" stands for the null value, and 00FF shows that the
  // zero byte did not cut the blob short.
  EXPECT_EQ(one("SELECT group_concat(k || ':' || hex(v), ',') FROM later_table"), "a:00FF,b:");
  EXPECT_EQ(one("PRAGMA user_version"), "7");
  // 121 and not 120: the counter itself was carried over, not worked out from the highest
  // remaining key.
  EXPECT_EQ(one("SELECT seq FROM sqlite_sequence WHERE name = 'pending_ops'"),
            std::to_string(kEntries + 1));
  sqlite3_close(db);
}

// Whatever lies at the outbox's path is taken for the outbox: a file that
// never was a database is kept whole under its new name, and an empty outbox
// takes its place.
TEST(SalvageForeign, AFileThatIsNoDatabaseIsKeptWholeBesideAFreshOutbox) {
  vqr::test::TempDir dir;
  const std::string path = dir.file("notes.txt");
  const std::string garbage(4096, 'x');
  write_bytes(path, garbage);

  auto opened = SyncEngine::connect_file(path);
  ASSERT_TRUE(opened) << opened.error().display();
  const auto& report = (*opened)->salvaged();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->reason, "damaged-header");
  EXPECT_EQ(report->entries, 0);
  // No entries were found, yet nothing shows that none were lost, so the salvage may not call
  // itself complete.
  EXPECT_FALSE(report->complete);
  EXPECT_EQ(read_bytes(report->set_aside), garbage);
  auto seq = (*opened)->enqueue_op("u1", OpKind::Delete, "A", std::nullopt, std::nullopt);
  ASSERT_TRUE(seq) << seq.error().display();
  // With no counter to go on, numbering has to start near the current time in milliseconds, far
  // above numbers counted up from 1. The minute is slack for the comparison.
  EXPECT_GE(*seq, now_millis() - 60'000) << "numbers the lost file gave out are unknown";
}

// Locked is not damaged: the file is left alone and the open fails after the
// busy timeout, to be tried again.
TEST_F(Salvage, ALockedFileIsNotTakenForADamagedOne) {
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  PoolOptions quick;
  // Keeps the test short: the opening gives up after about 200 milliseconds of waiting for the
  // lock.
  quick.busy_timeout = std::chrono::milliseconds(200);
  auto opened = SyncEngine::connect_file(path_, quick);
  // The lock is released before the first assertion, which would otherwise leave the function with
  // the holder still open.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().display().find("SQLITE_BUSY"), std::string::npos)
      << opened.error().display();
  EXPECT_TRUE(set_aside_files(dir_.path()).empty());

  // With the lock gone the same file opens as an ordinary outbox, so the failed attempt left it
  // usable.
  auto later = SyncEngine::connect_file(path_);
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_FALSE((*later)->salvaged());
}

}  // namespace
}  // namespace vqr::sync
