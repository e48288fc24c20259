// Edits queued as intent: changed fields over the row they were changed
// against, on a real store file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store_fixture.hpp"
#include "vqr/sync/engine.hpp"

namespace vqr::sync {
namespace {

using nlohmann::json;

// The row as it stood when an edit began. Its own "version" member is ordinary row data; the
// version an edit is based on is passed separately as base_v.
const json kBase = {{"id", "A"}, {"owner", "O"}, {"note", "N"}, {"version", "1"}};

// The tests follow one row of one user. An entry holds the base row and, apart from it, the
// changed fields; intended_row lays the fields over the base to give the row to send. Joins add to
// the fields, and a settled commit can move the base forward.
class Intent : public testing::StoreTest {
 protected:
  // `onto` is the number of the entry the editor was looking at, or nothing if it saw none. The
  // result is returned as it is, so that tests can examine a refusal.
  Result<std::int64_t> edit(const json& fields, std::optional<std::int64_t> onto,
                            const json& base = kBase, std::optional<std::string> base_v = "1") {
    return engine_->enqueue_edit("u1", "A", base, base_v, fields, onto);
  }

  // For edits that must succeed. An ASSERT cannot be used in a function that returns a value, so a
  // failure is recorded and -1 is returned, which matches no entry.
  std::int64_t edited(const json& fields, std::optional<std::int64_t> onto,
                      const json& base = kBase, std::optional<std::string> base_v = "1") {
    auto seq = edit(fields, onto, base, base_v);
    EXPECT_TRUE(seq) << seq.error().display();
    return seq ? *seq : -1;
  }
};

TEST_F(Intent, AJoinAddsFieldsAndKeepsTheBaseItWasQueuedOn) {
  const std::int64_t seq = edited({{"owner", "X"}}, std::nullopt);
  // Built from a panel that still shows the old owner at a newer version:
  // its copy of the row must not put the owner back.
  const json stale = {{"id", "A"}, {"owner", "O"}, {"note", "N"}, {"version", "2"}};
  EXPECT_EQ(edited({{"note", "Y"}}, seq, stale, "2"), seq);
  // The second change of the note replaces the first, while the owner changed earlier stays in the
  // fields.
  EXPECT_EQ(edited({{"note", "Z"}}, seq), seq);

  const auto held = ops("u1");
  ASSERT_EQ(held.size(), 1u);
  // Neither join replaced the base, although the first brought version "2". The edits remain tied
  // to the row on which the entry was first queued.
  EXPECT_EQ(held[0].payload, kBase);
  EXPECT_EQ(held[0].base_v, "1");
  EXPECT_EQ(held[0].fields, (json{{"note", "Z"}, {"owner", "X"}}));
  EXPECT_EQ(intended_row(held[0]),
            (json{{"id", "A"}, {"owner", "X"}, {"note", "Z"}, {"version", "1"}}));
}

TEST_F(Intent, AJoinStartsTheRetriesAgainAndWakesAStuckEntry) {
  const struct {
    OpStatus before;
    OpStatus after;
  } cases[] = {{OpStatus::Pending, OpStatus::Pending},
               {OpStatus::Stuck, OpStatus::Pending},
               {OpStatus::Conflict, OpStatus::Conflict}};
  for (const auto& c : cases) {
    const std::int64_t seq = edited({{"owner", "X"}}, std::nullopt);
    // The count of 9 must be back at 0 after the join. A join by enqueue_op, in contrast, keeps
    // the count and passes over stuck entries; here the caller names the entry it means.
    ASSERT_TRUE(engine_->mark_op(seq, c.before, 9));
    EXPECT_EQ(edited({{"note", "Y"}}, seq), seq);
    const auto held = ops("u1");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].status, c.after) << to_stored(c.before);
    EXPECT_EQ(held[0].retry, 0) << to_stored(c.before);
    // Without this the next round's first edit, which claims to have seen no entry, would be
    // refused.
    ASSERT_TRUE(engine_->remove_ops({seq}));
  }
}

TEST_F(Intent, AnEditBuiltOnAnotherEntryThanTheOutboxHoldsIsRefused) {
  const std::int64_t first = edited({{"owner", "X"}}, std::nullopt);
  const auto before = ops("u1");
  // Two wrong claims: that there was no entry when one is held, and a number other than the one
  // held.
  for (std::optional<std::int64_t> onto :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(first + 1)}) {
    auto refused = edit({{"note", "Y"}}, onto);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_stale_edit());
    EXPECT_EQ(refused.error().display(), "本机暂存库中此行的修改已变化，请重新读取后再保存");
  }
  EXPECT_EQ(ops("u1"), before);

  // The entry the page knew was committed meanwhile: it must read again too.
  ASSERT_TRUE(engine_->remove_ops({first}));
  // No entry is left, but the edit still names one, so it is refused and not quietly inserted as
  // new.
  EXPECT_FALSE(edit({{"note", "Y"}}, first));
  EXPECT_TRUE(ops("u1").empty());
  const std::int64_t second = edited({{"note", "Y"}}, std::nullopt);
  EXPECT_GT(second, first) << "numbers are never reused";
}

TEST_F(Intent, ACommitSettlesByWhatTheEntryWouldSendNow) {
  const std::int64_t seq = edited({{"owner", "X"}}, std::nullopt);
  ASSERT_TRUE(engine_->mark_sent(seq));
  // This copy is taken before the join below. It has owner X and the old note N, so after the join
  // it no longer matches what the entry would send.
  const json sent = *intended_row(ops("u1")[0]);
  EXPECT_EQ(edited({{"note", "Y"}}, seq), seq);  // joins while `sent` is on its way

  // No version named: the base stays, and the entry may still be on the server.
  auto kept = engine_->settle_commit(seq, sent, std::nullopt);
  ASSERT_TRUE(kept);
  // The entry now also holds note Y, which the commit did not carry. Removing it would lose that
  // edit.
  EXPECT_EQ(*kept, CommitOutcome::Kept);
  auto held = ops("u1");
  EXPECT_EQ(held[0].payload, kBase);
  EXPECT_EQ(held[0].base_v, "1");
  EXPECT_TRUE(held[0].sent);

  // The version named: the row sent is the new base, at that version.
  kept = engine_->settle_commit(seq, sent, "2");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, CommitOutcome::Kept);
  held = ops("u1");
  EXPECT_EQ(held[0].payload, sent);
  EXPECT_EQ(held[0].base_v, "2");
  EXPECT_FALSE(held[0].sent);
  // Both fields are still laid over the new base. The row's own "version" member stays "1", since
  // only base_v took the new version.
  EXPECT_EQ(intended_row(held[0]),
            (json{{"id", "A"}, {"owner", "X"}, {"note", "Y"}, {"version", "1"}}));

  // The committed row now equals what the entry would send, so nothing is left to do and the entry
  // is removed.
  auto removed = engine_->settle_commit(seq, intended_row(held[0]), "3");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, CommitOutcome::Removed);
}

TEST_F(Intent, AFileOfTheEarlierFormatOpensWithItsEntriesAsWholeRows) {
  const std::string old_path = dir_.file("old.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(old_path.c_str(), &db), SQLITE_OK);
  // This table has no columns for the changed fields or the sent mark, so opening the file has to
  // add them and keep the row already there.
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE pending_ops (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "user_id TEXT NOT NULL, op TEXT NOT NULL CHECK (op IN "
                   "('upsert','delete')), id TEXT NOT NULL, payload_json TEXT, base_v TEXT, "
                   "local_ts INTEGER NOT NULL, retry INTEGER NOT NULL DEFAULT 0, status TEXT "
                   "NOT NULL DEFAULT 'pending' CHECK (status IN "
                   "('pending','conflict','stuck')));"
                   "INSERT INTO pending_ops (user_id, op, id, payload_json, base_v, local_ts) "
                   "VALUES ('u1', 'upsert', 'A', '{\"id\":\"A\",\"owner\":\"W\"}', '4', 1);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  auto opened = SyncEngine::connect_file(old_path);
  ASSERT_TRUE(opened) << opened.error().display();
  auto listed = (*opened)->list_ops("u1");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->entries.size(), 1u);
  const PendingOp& old = listed->entries[0];
  // An entry without fields stands for a whole row, so intended_row returns its payload unchanged.
  EXPECT_FALSE(old.fields);
  EXPECT_FALSE(old.sent);
  EXPECT_EQ(intended_row(old), (json{{"id", "A"}, {"owner", "W"}}));

  // An edit joins it as intent over the whole row it held.
  auto joined = (*opened)->enqueue_edit("u1", "A", kBase, "1", {{"note", "Y"}}, old.seq);
  // The base and version passed here are not used for the join: the entry keeps owner W and
  // version "4", and only the note is laid over them.
  ASSERT_TRUE(joined) << joined.error().display();
  listed = (*opened)->list_ops("u1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(intended_row(listed->entries[0]), (json{{"id", "A"}, {"owner", "W"}, {"note", "Y"}}));
  EXPECT_EQ(listed->entries[0].base_v, "4");

  // Opening it again finds the columns there.
  opened->reset();
  EXPECT_TRUE(SyncEngine::connect_file(old_path));
}

}  // namespace
}  // namespace vqr::sync
