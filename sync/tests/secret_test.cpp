// The cloud-platform password never rests in the clear, yet comes back as queued.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "vqr/sync/engine.hpp"
#include "vqr/test/files.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::sync {
namespace {

using nlohmann::json;
using vqr::test::read_bytes;
using vqr::test::TempDir;

// Checks how the cloudPlatformPassword of a payload is sealed in the outbox file and restored when
// entries are read. Rows built here are queued through an engine on a temporary store, and the
// tests then look at the raw bytes, replace or block the key file beside the store, or edit the
// table through a second connection. What comes back depends on the key: the right one restores
// the password, a lost or different one drops just that field, and one that cannot be read holds
// the whole entry back.
json ledger_row(const std::string& id, json password) {
  return {{"id", id},
          {"customerName", "杭州某电梯公司"},
          {"cloudPlatformAccount", "agent-01"},
          {"cloudPlatformPassword", std::move(password)},
          {"amount", 1280.5}};
}

void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
  sqlite3_free(message);
  sqlite3_close(db);
}

class Secret : public ::testing::Test {
 protected:
  // A fatal assertion cannot be used in a function that returns a value, so a failed open is
  // recorded here and yields null. Each call builds another engine on the same store and key
  // paths.
  std::shared_ptr<SyncEngine> open() {
    auto engine = SyncEngine::connect_file(path_);
    EXPECT_TRUE(engine) << engine.error().display();
    return engine ? *engine : nullptr;
  }

  TempDir dir_;
  std::string path_ = dir_.file("outbox.db");
  std::string key_path_ = path_ + ".key";
};

TEST_F(Secret, PasswordIsAbsentFromTheFileYetComesBackIntact) {
  auto engine = open();
  const std::string first = "Pw-first-7c1e9a-口令";
  const std::string second = "Pw-second-55d0b2";
  const json row_a = ledger_row("A", first);
  const json row_b = ledger_row("B", second);
  ASSERT_TRUE(engine->enqueue_op("u1", OpKind::Upsert, "B", ledger_row("B", first), std::nullopt));
  // The second edit of B replaces the payload but keeps B's place, so B is listed before A
  // although A was queued before this entry was last read.
  ASSERT_TRUE(engine->enqueue_op("u1", OpKind::Upsert, "B", row_b, "3"));  // merges
  ASSERT_TRUE(engine->enqueue_op("u1", OpKind::Upsert, "A", row_a, std::nullopt));

  auto listed = engine->get_ops("u1");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].payload, row_b);
  EXPECT_EQ((*listed)[1].payload, row_a);

  // The engine is let go first, so the scan sees the files as they rest once the store is closed.
  // The key file is skipped because it holds the key itself.
  engine.reset();
  std::string bytes;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().string() != key_path_) bytes += read_bytes(entry.path().string());
  }
  // Guards the two checks below: they would also pass on an empty string, so a field stored in the
  // clear must be found first.
  ASSERT_NE(bytes.find("agent-01"), std::string::npos) << "the store's bytes were read";
  EXPECT_EQ(bytes.find("Pw-first"), std::string::npos);
  EXPECT_EQ(bytes.find("Pw-second"), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat(key_path_.c_str(), &info), 0);
  // The mask strips the file type and leaves the permission bits: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  // A new engine has to take the key from its file, so this proves that the stored key, not one
  // held in memory, opens the password.
  auto reopened = open();
  auto again = reopened->get_ops("u1");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again)[0].payload, row_b);
}

TEST_F(Secret, PasswordsOfAnyJsonTypeRoundTrip) {
  auto engine = open();
  // The JSON type must survive sealing, not just the text: 123 comes back as a number, and null
  // and "" stay distinct values of a field that is still present.
  const std::vector<json> values = {
      "", "x", "口令\"\\\n", 123, -1.25, true, nullptr, json::array({1, "a"}), json{{"k", "v"}}};
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(engine->enqueue_op("u1", OpKind::Upsert, "r" + std::to_string(i),
                                   ledger_row("r" + std::to_string(i), values[i]), std::nullopt));
  }
  auto listed = engine->get_ops("u1");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ((*listed)[i].payload->at("cloudPlatformPassword"), values[i]) << values[i].dump();
  }
}

TEST_F(Secret, ALostOrReplacedKeyGivesTheEntryBackWithoutThePassword) {
  const json row = ledger_row("A", "pw");
  json without = row;
  without.erase("cloudPlatformPassword");
  // The engine is a temporary and is gone after this statement, so the rounds below open the store
  // with whatever key file they put there.
  ASSERT_TRUE(open()->enqueue_op("u1", OpKind::Upsert, "A", row, std::nullopt));

  // No key at all, one of the right length that did not seal the entry, and one of the wrong
  // length must all end the same way.
  const std::pair<const char*, std::optional<std::string>> keys[] = {
      {"lost", std::nullopt}, {"replaced", std::string(32, 'k')}, {"unusable", "short"}};
  for (const auto& [name, key] : keys) {
    // Each round removes the key file the round before may have left, while the store keeps the
    // same sealed entry throughout.
    std::filesystem::remove(key_path_);
    if (key) std::ofstream(key_path_, std::ios::binary) << *key;
    auto engine = open();
    auto listing = engine->list_ops("u1");
    ASSERT_TRUE(listing) << name;
    EXPECT_TRUE(listing->unreadable.empty()) << name;
    ASSERT_EQ(listing->entries.size(), 1u) << name;
    // The field is missing altogether, not null or empty, and the entry counts as readable.
    EXPECT_EQ(listing->entries[0].payload, without) << name;
    auto listed = engine->get_ops("u1");
    ASSERT_TRUE(listed) << name;
    EXPECT_EQ((*listed)[0].payload, without) << name;
  }
}

TEST_F(Secret, AKeyFileThatHoldsNoKeyIsSetAsideAndANewKeySeals) {
  ASSERT_TRUE(open());
  // Five bytes instead of 32 cannot be a key. The stream is a temporary, so the bytes are written
  // before the next open.
  std::ofstream(key_path_, std::ios::binary | std::ios::trunc) << "short";
  auto engine = open();

  const auto aside = engine->damaged_key();
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->rfind(key_path_ + ".damaged-", 0), 0u) << *aside;
  EXPECT_EQ(read_bytes(*aside), "short") << "the damaged key is kept as it was";
  EXPECT_EQ(read_bytes(key_path_).size(), 32u);

  // Queuing and reading through the same engine shows that the replacement key is in use and not
  // merely on disk.
  ASSERT_TRUE(engine->enqueue_op("u1", OpKind::Upsert, "A", ledger_row("A", "pw"), std::nullopt));
  auto listed = engine->get_ops("u1");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ((*listed)[0].payload->at("cloudPlatformPassword"), "pw");
}

// A key that cannot be read now (here a folder stands in its place) may be
// readable later: entries that need it are kept whole and reported
// unreadable rather than sent without their password, and the same engine
// works again once the file is back.
TEST_F(Secret, AnUnreadableKeyKeepsItsEntriesUntilItCanBeReadAgain) {
  ASSERT_TRUE(open()->enqueue_op("u1", OpKind::Upsert, "A", ledger_row("A", "pw-a"), std::nullopt));
  // The key is kept in memory so that the very same bytes can be put back; a new key could not
  // open A's password.
  const std::string key = read_bytes(key_path_);
  std::filesystem::remove(key_path_);
  std::filesystem::create_directory(key_path_);
  auto engine = open();
  EXPECT_FALSE(engine->damaged_key()) << "a key that cannot be read is not replaced";

  auto listing = engine->list_ops("u1");
  ASSERT_TRUE(listing);
  // Unlike with a lost key, the entry is not given out without its password, because the key may
  // still turn up.
  EXPECT_TRUE(listing->entries.empty());
  ASSERT_EQ(listing->unreadable.size(), 1u);
  EXPECT_NE(listing->unreadable[0].reason.find("not a regular file"), std::string::npos)
      << listing->unreadable[0].reason;
  auto refused =
      engine->enqueue_op("u1", OpKind::Upsert, "B", ledger_row("B", "pw-b"), std::nullopt);
  // A new password cannot be sealed without the key, so queuing it fails instead of storing it in
  // another form.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().rfind("本地存储错误: ", 0), 0u);

  // The folder is empty, so remove can delete it. No engine is opened afterwards: this one has to
  // look for the key again by itself.
  std::filesystem::remove(key_path_);
  std::ofstream(key_path_, std::ios::binary) << key;
  ASSERT_TRUE(engine->enqueue_op("u1", OpKind::Upsert, "B", ledger_row("B", "pw-b"), std::nullopt));
  auto listed = engine->get_ops("u1");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].payload->at("cloudPlatformPassword"), "pw-a");
  EXPECT_EQ((*listed)[1].payload->at("cloudPlatformPassword"), "pw-b");
}

TEST_F(Secret, ASealedPasswordMovedToAnotherRowDoesNotOpen) {
  auto engine = open();
  ASSERT_TRUE(engine->enqueue_op("u1", OpKind::Upsert, "A", ledger_row("A", "pw-a"), std::nullopt));
  ASSERT_TRUE(engine->enqueue_op("u1", OpKind::Upsert, "B", ledger_row("B", "pw-b"), std::nullopt));
  // Copies A's whole payload, sealed password included, into B's row. The key is right and the
  // sealed text intact, so just its binding to the row it was queued for can keep it shut.
  run_sql(path_,
          "UPDATE pending_ops SET payload_json = (SELECT payload_json FROM pending_ops WHERE id = "
          "'A') WHERE id = 'B'");
  auto listed = engine->get_ops("u1");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ((*listed)[0].payload->at("cloudPlatformPassword"), "pw-a");
  EXPECT_FALSE((*listed)[1].payload->contains("cloudPlatformPassword"))
      << "A's password never reaches the server as B's";
}

TEST_F(Secret, APasswordWrittenInTheClearByAnotherProgramIsHandedOn) {
  auto engine = open();
  // Columns not named here take the table's defaults. The password is plain text rather than a
  // sealed value and must come back unchanged instead of being dropped as one that fails to open.
  run_sql(path_,
          "INSERT INTO pending_ops (user_id, op, id, payload_json, local_ts) VALUES ('u1', "
          "'upsert', 'A', '{\"cloudPlatformPassword\":\"plain\",\"id\":\"A\"}', 1)");
  auto listed = engine->get_ops("u1");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ((*listed)[0].payload, (json{{"cloudPlatformPassword", "plain"}, {"id", "A"}}));
}

}  // namespace
}  // namespace vqr::sync
