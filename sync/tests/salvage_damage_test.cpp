// Copies of one full outbox, each damaged one way, and how many of its entries
// come back exactly as they were queued. The floor of each row is what
// SQLite's own recovery gets back from the same damage; nothing that was not
// in the outbox may come back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "vqr/sync/engine.hpp"
#include "vqr/test/files.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::sync {
namespace {

namespace fs = std::filesystem;
using vqr::test::read_bytes;
using vqr::test::write_bytes;

// Builds a full outbox through the engine, spoils a closed copy of it at chosen byte offsets or
// puts a journal beside it, and lets the engine open the result. Entries are compared as whole-row
// texts taken by plain SQL before the damage and after the opening, so a single changed column
// counts as a foreign entry. Helpers find the pages to hit by asking SQLite about the intact copy,
// which is why each lookup runs before its write. Two further tests tell a journal that belongs to
// the file, which must be played back, from one that does not, which must be kept unplayed.
constexpr int kFull = 200;
// Every page offset below is computed with this size, so it has to equal the page size of the
// files the engine makes.
constexpr std::size_t kPage = 4096;

nlohmann::json row(const std::string& user, int i) {
  // Each field follows from the user and the number, so no two entries are alike. The note adds
  // the bulk that spreads the entries over many leaf pages; one case needs at least four.
  return {{"id", "R" + std::to_string(i)},
          {"cloudPlatformPassword", user + "-pw-" + std::to_string(i)},
          {"note", std::string(200, static_cast<char>('a' + i % 26))}};
}

class Db {
 public:
  // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
  // constructor.
  explicit Db(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Db() { sqlite3_close(db_); }
  // A copy would hold the same handle and close it a second time.
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    // The message stays null when the statement succeeds, and sqlite3_free accepts null.
    sqlite3_free(message);
  }
  // The first column of every row.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    // SQL that cannot be prepared gives an empty list instead of a failure, so a missing table
    // shows up as missing entries in the caller's count.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every entry as one text of all its columns, by seq.
std::map<std::string, int> entries_of(const std::string& path) {
  Db db(path);
  // Counted rather than put in a set, so an entry that came back twice is seen as two.
  std::map<std::string, int> found;
  for (auto& text :
       db.column("SELECT quote(seq)||quote(user_id)||quote(op)||quote(id)||quote(payload_json)||"
                 "quote(base_v)||quote(local_ts)||quote(retry)||quote(status)||quote(fields_json)||"
                 "quote(sent) FROM pending_ops")) {
    ++found[text];
  }
  return found;
}

// An outbox of `entries` entries of `user`, the engine closed again.
void make_outbox(const std::string& path, const std::string& user, int entries) {
  auto engine = SyncEngine::connect_file(path);
  ASSERT_TRUE(engine) << engine.error().display();
  for (int i = 0; i < entries; ++i) {
    ASSERT_TRUE((*engine)->enqueue_op(user, OpKind::Upsert, "R" + std::to_string(i), row(user, i),
                                      std::to_string(1000 + i)));
  }
}

void patch(const std::string& path, std::size_t at, const std::string& bytes) {
  // Bytes are replaced in place. The bounds check keeps the file at its length, so the damage is
  // to content and never to size.
  std::string file = read_bytes(path);
  ASSERT_LE(at + bytes.size(), file.size());
  file.replace(at, bytes.size(), bytes);
  write_bytes(path, file);
}

// SQLite numbers pages from 1, so page 1 starts at byte 0 and page 3 at byte 8192.
std::size_t page_at(int page) { return static_cast<std::size_t>(page - 1) * kPage; }

int root_of_entries(const std::string& path) {
  Db db(path);
  // Read from the schema, so this must run while page 1 is still intact.
  return std::stoi(db.column("SELECT rootpage FROM sqlite_master WHERE name = 'pending_ops'")[0]);
}

// Leaves of the entries' tree with the number of entries on each.
std::vector<std::pair<int, int>> entry_leaves(const std::string& path) {
  Db db(path);
  std::vector<std::pair<int, int>> leaves;
  // dbstat is a virtual table that SQLite offers when built with it. The two lists are joined by
  // position, which relies on both queries walking the same unchanged tree in the same order.
  const auto pages =
      db.column("SELECT pageno FROM dbstat WHERE name = 'pending_ops' AND pagetype = 'leaf'");
  const auto cells =
      db.column("SELECT ncell FROM dbstat WHERE name = 'pending_ops' AND pagetype = 'leaf'");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    leaves.emplace_back(std::stoi(pages[i]), std::stoi(cells[i]));
  }
  return leaves;
}

// Copies `path` and its journal as they stand in the middle of a transaction
// that has already written pages into the file: what a crash leaves.
void crash_image(const std::string& path, const std::string& into_db,
                 const std::string& into_journal) {
  Db db(path);
  // A cache of two pages cannot hold the update, so SQLite writes changed pages into the file
  // before any commit and the journal holds their old content. The application id puts a change on
  // page 1 as well.
  db.exec(
      "PRAGMA cache_size = 2; BEGIN; PRAGMA application_id = 77;"
      "UPDATE pending_ops SET retry = retry + 1, payload_json = payload_json || ' ';");
  ASSERT_TRUE(fs::exists(path + "-journal"));
  // An empty name means that just the journal is wanted, for laying beside some other file.
  if (!into_db.empty()) fs::copy_file(path, into_db, fs::copy_options::overwrite_existing);
  fs::copy_file(path + "-journal", into_journal, fs::copy_options::overwrite_existing);
  // The source file is put back as it was; the copies keep the half-done state.
  db.exec("ROLLBACK");
}

struct Damage {
  // Also used as the name of the case's directory, so it must be unique and valid as a file name.
  const char* name;
  // Damages the outbox at `path`; returns how many entries it destroys.
  std::function<int(const std::string& path, const std::string& dir)> apply;
};

const Damage kDamage[] = {
    {"schema page cells flipped",
     [](const std::string& path, const std::string&) {
       std::string file = read_bytes(path);
       // The header of page 1's tree follows the 100-byte file header, and its bytes 5 and 6 give
       // the start of the cell content, high byte first: 0x0E and 0x10 would mean 3600. The casts
       // keep bytes above 0x7F from turning negative.
       const std::size_t content =
           static_cast<unsigned char>(file[105]) << 8 | static_cast<unsigned char>(file[106]);
       for (std::size_t i = content; i < kPage; ++i) file[i] = static_cast<char>(~file[i]);
       write_bytes(path, file);
       return 0;
     }},
    {"entries' root page zeroed",
     [](const std::string& path, const std::string&) {
       // With several leaves the root holds page numbers and keys but no entries, so nothing is
       // destroyed although the way to the leaves is gone.
       patch(path, page_at(root_of_entries(path)), std::string(kPage, '\0'));
       return 0;
     }},
    {"entries' root page with another type byte",
     [](const std::string& path, const std::string&) {
       // 0x0a marks a leaf of an index, while this page is an inner page of a table. The rest of
       // the page is unchanged.
       patch(path, page_at(root_of_entries(path)), "\x0a");
       return 0;
     }},
    {"page 1 zeroed",
     [](const std::string& path, const std::string&) {
       patch(path, 0, std::string(kPage, '\0'));
       return 0;
     }},
    {"two leaf pages zeroed",
     [](const std::string& path, const std::string&) {
       const auto leaves = entry_leaves(path);
       // Indexes 1 and size / 2 must be different pages. Four leaves give 1 and 2, but three would
       // give 1 twice and count the same loss two times.
       EXPECT_GE(leaves.size(), 4u);
       int lost = 0;
       for (std::size_t i : {std::size_t{1}, leaves.size() / 2}) {
         patch(path, page_at(leaves[i].first), std::string(kPage, '\0'));
         lost += leaves[i].second;
       }
       return lost;
     }},
    {"header byte 21 changed",
     [](const std::string& path, const std::string&) {
       // The format fixes this byte at 64; 0x41 is 65.
       patch(path, 21, "\x41");
       return 0;
     }},
    {"text encoding changed",
     [](const std::string& path, const std::string&) {
       // The value 2 declares UTF-16 little-endian while the stored text is unchanged. The
       // explicit length is needed because a string built from the literal alone would end at its
       // first zero byte.
       patch(path, 56, std::string("\0\0\0\2", 4));
       return 0;
     }},
    {"schema format 5",
     [](const std::string& path, const std::string&) {
       // Bytes 44 to 47 hold the schema format, for which SQLite defines 1 to 4.
       patch(path, 44, std::string("\0\0\0\5", 4));
       return 0;
     }},
    {"schema format 9",
     [](const std::string& path, const std::string&) {
       patch(path, 44, std::string("\0\0\0\x09", 4));
       return 0;
     }},
    {"all 100 header bytes garbled",
     [](const std::string& path, const std::string&) {
       // A fixed seed gives the same junk on every run, so a failure can be repeated.
       std::mt19937 random(37);
       std::string junk(100, '\0');
       for (char& c : junk) c = static_cast<char>(random());
       patch(path, 0, junk);
       return 0;
     }},
    {"a foreign hot journal beside it",
     [](const std::string& path, const std::string& dir) {
       const std::string other = dir + "/other.db";
       // A different user and two entries fewer, so anything played back from this journal would
       // show as entries never queued here.
       make_outbox(other, "u2", kFull - 2);
       crash_image(other, "", path + "-journal");
       return 0;
     }},
};

TEST(SalvageDamage, EveryEntryThatSurvivesTheDamageComesBackExactlyAndNothingElse) {
  vqr::test::TempDir dir;
  const std::string original = dir.file("original.db");
  make_outbox(original, "u1", kFull);
  const auto queued = entries_of(original);
  ASSERT_EQ(queued.size(), static_cast<std::size_t>(kFull));

  for (const Damage& damage : kDamage) {
    SCOPED_TRACE(damage.name);
    const std::string case_dir = dir.file(damage.name);
    fs::create_directory(case_dir);
    const std::string path = case_dir + "/outbox.db";
    fs::copy_file(original, path);
    fs::copy_file(original + ".key", path + ".key");
    const int destroyed = damage.apply(path, case_dir);

    auto opened = SyncEngine::connect_file(path);
    ASSERT_TRUE(opened) << opened.error().display();
    // Without a salvage report the file was opened as it stood, and then all entries are expected
    // to be there.
    std::int64_t reported = kFull;
    if (const auto& report = (*opened)->salvaged()) {
      reported = report->entries;
      EXPECT_FALSE(read_bytes(report->set_aside).empty());
    }
    int exact = 0, other = 0;
    for (const auto& [entry, count] : entries_of(path)) {
      (queued.count(entry) ? exact : other) += count;
    }
    // If the two zeroed leaves held 12 entries each, at least 176 of the 200 would have to return;
    // cases that destroy none must return all 200.
    EXPECT_GE(exact, kFull - destroyed);
    EXPECT_EQ(other, 0) << "entries that were never queued here";
    EXPECT_EQ(reported, exact);
    std::printf("%-45s %3d of %d back exactly (%d destroyed)\n", damage.name, exact, kFull,
                destroyed);
    // Queued after the comparison, since this entry would otherwise count as a foreign one.
    auto next = (*opened)->enqueue_op("u3", OpKind::Delete, "new", std::nullopt, std::nullopt);
    ASSERT_TRUE(next) << next.error().display();
    // The queued entries took 1 to 200, so the next number must be higher even when the damage hit
    // the place where the counter is kept.
    EXPECT_GT(*next, kFull) << "a number given out before is not given again";
  }
}

// A journal the file wrote itself is played back as SQLite always does: the
// interrupted change is undone and nothing is set aside.
TEST(SalvageDamage, TheFilesOwnJournalIsStillPlayedBack) {
  vqr::test::TempDir dir;
  const std::string original = dir.file("original.db");
  make_outbox(original, "u1", kFull);
  const auto queued = entries_of(original);
  const std::string path = dir.file("outbox.db");
  // File and journal are copied from the same moment, so the journal matches the half-changed
  // pages beside it.
  crash_image(original, path, path + "-journal");
  fs::copy_file(original + ".key", path + ".key");

  auto opened = SyncEngine::connect_file(path);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_FALSE((*opened)->foreign_journal());
  EXPECT_FALSE((*opened)->salvaged());
  // The interrupted update raised retry and added a space to each payload, so one page left
  // unrestored would make the texts differ.
  EXPECT_TRUE(entries_of(path) == queued) << "the outbox holds what was queued, nothing else";
  // The transaction had set 77; 0 shows that page 1 was rolled back too.
  EXPECT_EQ(Db(path).column("PRAGMA application_id")[0], "0");
}

TEST(SalvageDamage, AForeignJournalIsKeptAsideUnplayed) {
  vqr::test::TempDir dir;
  const std::string path = dir.file("outbox.db");
  make_outbox(path, "u1", 20);
  const auto queued = entries_of(path);
  const std::string other = dir.file("other.db");
  make_outbox(other, "u2", 20);
  crash_image(other, "", path + "-journal");
  // Read before the opening, which moves the journal to another name.
  const std::string journal = read_bytes(path + "-journal");

  auto opened = SyncEngine::connect_file(path);
  ASSERT_TRUE(opened) << opened.error().display();
  const auto& aside = (*opened)->foreign_journal();
  ASSERT_TRUE(aside);
  // rfind with position 0 matches at the start and nowhere else, so 0 means the name begins with
  // this prefix. What follows the prefix is left open.
  EXPECT_EQ(aside->rfind(fs::absolute(path).string() + "-journal.foreign-", 0), 0u) << *aside;
  EXPECT_EQ(read_bytes(*aside), journal);
  // The outbox itself is undamaged, so moving the journal away must not count as a salvage.
  EXPECT_FALSE((*opened)->salvaged());
  EXPECT_TRUE(entries_of(path) == queued) << "the outbox holds what was queued, nothing else";
}

}  // namespace
}  // namespace vqr::sync
