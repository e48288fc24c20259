/*
 * Checks the kept commit replies against a real SQLite file in a temporary directory, and the key
 * and digest helpers on their own. The fixture supplies the clock from a plain number, so tests
 * move time by adding to it instead of waiting. Reopening the database in the middle of a test
 * stands in for a server restart, with the directory and the time carried over.
 */
#include "sync/commit_keys.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "store/schema.hpp"

namespace vqr::devserver {
namespace {

using namespace std::chrono_literals;

class CommitKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/vqr-commit-keys-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    open();
  }
  void TearDown() override {
    // The store holds a reference to the database, so it goes first; the directory is removed once
    // the connection has been given up.
    keys_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  void open() {
    keys_.reset();
    db_.reset();
    auto db = Database::open(dir_ + "/data.sqlite3");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(create_schema(*db_));
    // The lambda reads now_ at every call, so a later change to it reaches the existing store.
    keys_ = std::make_unique<CommitKeys>(*db_, 24h, [this] { return now_; });
  }

  void remember(const char* agent, const char* key, const char* digest, const char* body) {
    // remember_locked expects this lock to be held. find below takes it itself, so that helper
    // must not.
    auto lock = db_->lock();
    ASSERT_TRUE(keys_->remember_locked(agent, key, digest, KeptReply{200, body}));
  }

  std::optional<KeptCommit> find(const char* agent, const char* key) {
    auto kept = keys_->find(agent, key);
    EXPECT_TRUE(kept) << kept.error().message();
    return kept ? *kept : std::nullopt;
  }

  // Counts stored rows whether expired or not, which find cannot show.
  std::int64_t rows() {
    auto lock = db_->lock();
    auto st = db_->prepare("SELECT COUNT(*) FROM commit_keys");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step());
    return st->int64(0);
  }

  std::string dir_;
  std::int64_t now_ = 1'800'000'000'000;
  std::unique_ptr<Database> db_;
  std::unique_ptr<CommitKeys> keys_;
};

TEST_F(CommitKeysTest, AReplyIsKeptPerAgentAndKeyAcrossRestarts) {
  remember("demo", "abc:5", "d1", R"({"ok":true,"data":{"applied":[]}})");
  open();
  auto kept = find("demo", "abc:5");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->digest, "d1");
  EXPECT_EQ(kept->reply.status, 200);
  EXPECT_EQ(kept->reply.body, R"({"ok":true,"data":{"applied":[]}})");
  // Another agent's identical key is another write.
  EXPECT_FALSE(find("other", "abc:5"));
  EXPECT_FALSE(find("demo", "abc:6"));
  remember("other", "abc:5", "d2", "{}");
  EXPECT_EQ(find("demo", "abc:5")->digest, "d1");
  EXPECT_EQ(find("other", "abc:5")->digest, "d2");
}

TEST_F(CommitKeysTest, KeysExpireAfterTheirDayAndArePurgedOnTheNextWrite) {
  remember("demo", "k:1", "d1", "{}");
  // One millisecond short of a day: the cutoff is 1 ms before k:1 was made, so k:1 is still found
  // and storing k:2 does not purge it.
  now_ += std::chrono::milliseconds(24h - 1ms).count();
  EXPECT_TRUE(find("demo", "k:1"));
  remember("demo", "k:2", "d2", "{}");
  // The cutoff now equals the creation time of k:1, which expires it, while k:2 is only 1 ms old.
  now_ += 1;
  EXPECT_FALSE(find("demo", "k:1"));
  EXPECT_TRUE(find("demo", "k:2"));
  EXPECT_EQ(rows(), 2);  // expired, but nothing was written since
  // Storing k:3 purges k:1, so the count stays at two: k:2 and k:3.
  remember("demo", "k:3", "d3", "{}");
  EXPECT_EQ(rows(), 2);
  // An expired key may be used again, with a new reply.
  now_ += std::chrono::milliseconds(24h).count();
  // The cutoff has reached the creation time of k:3, and k:2 is 1 ms older, so both are purged
  // before the new k:2 goes in, leaving one row.
  remember("demo", "k:2", "d4", "{}");
  EXPECT_EQ(find("demo", "k:2")->digest, "d4");
  EXPECT_EQ(rows(), 1);
}

TEST(CommitKeyText, KeysAreVisibleAsciiAndDigestsIgnoreMemberOrder) {
  struct Case {
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef:17", true},
      {"x", true},
      {std::string(255, 'k'), true},
      {"", false},
      {std::string(256, 'k'), false},
      {"has space", false},
      {"tab\t", false},
      {"键", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_idempotency_key(c.key), c.valid) << c.key;

  // nlohmann::json keeps object members sorted by name, so a and b dump to the same text despite
  // their order and spacing; c differs only in the value of seq.
  auto a = nlohmann::json::parse(R"({"ops":[{"seq":1,"id":"A","op":"upsert"}]})");
  auto b = nlohmann::json::parse(R"({ "ops" : [ {"op":"upsert","id":"A","seq":1} ] })");
  auto c = nlohmann::json::parse(R"({"ops":[{"seq":2,"id":"A","op":"upsert"}]})");
  EXPECT_EQ(request_digest(a.dump()), request_digest(b.dump()));
  EXPECT_NE(request_digest(a.dump()), request_digest(c.dump()));
  EXPECT_EQ(request_digest(a.dump()).size(), 64u);
}

}  // namespace
}  // namespace vqr::devserver
