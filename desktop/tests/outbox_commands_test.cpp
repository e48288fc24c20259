// The outbox commands against a real store file.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fstream>

#include <set>
#include <thread>

#include "test_support.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/sync/engine.hpp"

namespace vqr::desktop::testing {
namespace {

using nlohmann::json;
constexpr const char* kNotInitialised = "sync 未初始化：先调 sync_init";

class Outbox : public HostFixture {
 protected:
  std::int64_t enqueue(const std::string& user, const json& op) {
    json seq = ok("sync_enqueue", json{{"userId", user}, {"op", op}}.dump());
    EXPECT_TRUE(seq.is_number_integer()) << seq.dump();
    return seq.get<std::int64_t>();
  }
  // The entries of the user's "sync_list" reply.
  json list(const std::string& user) {
    json reply = ok("sync_list", json{{"userId", user}}.dump());
    EXPECT_TRUE(reply.is_object() && reply.size() == 2 && reply.contains("unreadable"))
        << reply.dump();
    return reply["entries"];
  }
  void mark(std::int64_t seq, vqr::sync::OpStatus status) {
    auto engine = **state_->engine.lock();
    ASSERT_TRUE(engine->mark_status({seq}, status));
  }
};

TEST_F(Outbox, EveryCommandButInitNeedsTheStore) {
  const std::pair<const char*, const char*> calls[] = {
      {"sync_enqueue", R"({"userId":"u","op":{"id":"A"}})"},
      {"sync_ack", R"({"seqs":[]})"},
      {"sync_status", R"({"userId":"u"})"},
      {"sync_resolve", R"({"seq":1,"local":true})"},
      {"sync_conflicts", R"({"userId":"u"})"},
      {"sync_list", R"({"userId":"u"})"},
      {"sync_mark", R"({"seq":1,"status":"stuck","retry":10})"},
      {"sync_commit_ack", R"({"seq":1})"},
      {"sync_commit_ack_send", R"({"seq":1,"next":2})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(err(name, args), kNotInitialised) << name;
  EXPECT_FALSE(state_->engine.lock()->has_value());
}

// The host decides where the outbox lies: a page that names any other file,
// even one in the data folder, has it refused and left as it was.
TEST_F(Outbox, InitRefusesEveryPathButTheOutboxInTheDataFolder) {
  const auto data = app_->data_dir();
  const std::string precious = "export PATH=/usr/bin\n";
  for (const auto& name : {dir_.path() / ".bashrc", data / "vqr_sync_config.json"}) {
    std::ofstream(name) << precious;
  }
  const std::vector<std::string> refused = {
      (dir_.path() / ".bashrc").string(),
      (data / "vqr_sync_config.json").string(),
      (data / ".." / ".bashrc").string(),
      (data / "sub" / "vqr_outbox.sqlite3").string(),
      "vqr_outbox.sqlite3",
      "file:" + db_path().string() + "?mode=memory",
      "",
  };
  for (const auto& path : refused) {
    const std::string text = err("sync_init", json{{"dbPath", path}}.dump());
    EXPECT_EQ(text.rfind("本地存储错误: 暂存库只能是本应用数据文件夹中的 " + db_path().string(), 0),
              0u)
        << path << " -> " << text;
  }
  EXPECT_FALSE(state_->engine.lock()->has_value());
  for (const auto& name : {dir_.path() / ".bashrc", data / "vqr_sync_config.json"}) {
    std::ifstream in(name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), precious) << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), {}), 1)
      << "nothing set aside or created";
  EXPECT_TRUE(ok("sync_init", json{{"dbPath", (data / "." / "vqr_outbox.sqlite3").string()}}.dump())
                  .is_null());
}

TEST_F(Outbox, FirstSuccessfulInitKeepsItsFile) {
  std::filesystem::remove(app_->data_dir());
  EXPECT_EQ(
      err("sync_init", json{{"dbPath", db_path().string()}}.dump()).rfind("本地存储错误: ", 0), 0u);
  EXPECT_FALSE(state_->engine.lock()->has_value());
  std::filesystem::create_directories(app_->data_dir());
  init_store();
  const auto second = db_path("second.db");
  EXPECT_TRUE(ok("sync_init", json{{"dbPath", second.string()}}.dump()).is_null());
  enqueue("u", {{"id", "A"}, {"payload", {{"id", "A"}}}});
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_GT(std::filesystem::file_size(db_path()), 0u);
  EXPECT_EQ(list("u").size(), 1u);
}

TEST_F(Outbox, CommandArrivingDuringInitWaitsAndFindsTheStore) {
  auto held = state_->engine.lock();
  auto init = start("sync_init", json{{"dbPath", db_path().string()}}.dump());
  while (state_->engine.waiting() < 1) std::this_thread::yield();
  auto status = start("sync_status", R"({"userId":"u"})");
  while (state_->engine.waiting() < 2) std::this_thread::yield();
  held.unlock();
  EXPECT_TRUE(init.get().ok);
  EXPECT_EQ(status.get().value, json({{"conflict", 0}, {"pending", 0}, {"stuck", 0}}));
}

TEST_F(Outbox, EnqueueReadsTheChangeLeniently) {
  init_store();
  const json upsert = {
      {"op", "upsert"}, {"id", "A"}, {"payload", {{"id", "A"}}}, {"baseV", "1001"}};
  const std::int64_t n = enqueue("u", upsert);
  EXPECT_EQ(enqueue("u", upsert), n) << "an upsert with payload merges into its row's entry";

  enqueue("v", {{"op", "DELETE"}, {"id", "A"}});
  enqueue("v", "x");
  enqueue("v", {{"op", "delete"}, {"id", 7}, {"payload", nullptr}, {"baseV", true}});
  const json entries = list("v");
  ASSERT_EQ(entries.size(), 3u);
  const struct {
    const char* op;
    const char* id;
    json payload;
  } expected[] = {{"upsert", "A", nullptr}, {"upsert", "", nullptr}, {"delete", "", nullptr}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i]["op"], expected[i].op) << i;
    EXPECT_EQ(entries[i]["id"], expected[i].id) << i;
    EXPECT_EQ(entries[i]["payload"], expected[i].payload) << i;
    EXPECT_EQ(entries[i]["baseV"], nullptr) << i;
  }
}

// A version the page sends as a number is kept as its text: dropped, the
// entry would lose its base and with it the conflict check.
TEST_F(Outbox, VersionsGivenAsNumbersAreKeptAsText) {
  init_store();
  const struct {
    json given;
    json kept;
  } cases[] = {{1001, "1001"},           {json(18446744073709551615ull), "18446744073709551615"},
               {json(-3), "-3"},         {json(1e3), "1000"},
               {json(1001.5), "1001.5"}, {"1002", "1002"},
               {nullptr, nullptr},       {json::array(), nullptr}};
  for (const auto& c : cases) {
    const std::string row = "R" + c.given.dump();
    enqueue("n",
            {{"id", row}, {"payload", {{"id", row}, {"version", c.given}}}, {"baseV", c.given}});
  }
  const json entries = list("n");
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(entries[i]["baseV"], cases[i].kept) << cases[i].given.dump();
    const json version = entries[i]["payload"]["version"];
    EXPECT_EQ(version, cases[i].kept.is_null() ? cases[i].given : cases[i].kept)
        << cases[i].given.dump();
  }

  // The version a commit made, as a number, becomes the kept entry's base.
  const json base = {{"id", "E"}, {"note", "a"}, {"version", "7"}};
  const std::int64_t seq = enqueue("e", {{"id", "E"}, {"payload", base}, {"baseV", "7"}});
  EXPECT_EQ(
      ok("sync_commit_ack", json{{"seq", seq}, {"payload", {{"id", "E"}}}, {"version", 8}}.dump()),
      "kept");
  EXPECT_EQ(list("e")[0]["baseV"], "8");

  // An entry queued before versions were kept as text still settles when the
  // page sends its row back with the version as text.
  auto engine = **state_->engine.lock();
  const json old_row = {{"id", "O"}, {"version", 5}};
  auto old = engine->enqueue_op("o", vqr::sync::OpKind::Upsert, "O", old_row, "5");
  ASSERT_TRUE(old);
  EXPECT_EQ(ok("sync_commit_ack",
               json{{"seq", *old}, {"payload", {{"id", "O"}, {"version", "5"}}}, {"version", "6"}}
                   .dump()),
            "removed");
}

TEST_F(Outbox, ListShowsEveryEntryOldestFirst) {
  init_store();
  const std::int64_t before = vqr::sync::now_millis();
  const std::int64_t a = enqueue("u", {{"id", "A"}, {"payload", {{"x", 1}}}, {"baseV", "9"}});
  const std::int64_t b = enqueue("u", {{"op", "delete"}, {"id", "B"}});
  const std::int64_t c = enqueue("u", {{"id", "C"}, {"payload", {{"y", 2}}}});
  enqueue("other", {{"id", "Z"}});
  mark(b, vqr::sync::OpStatus::Conflict);
  mark(c, vqr::sync::OpStatus::Stuck);

  json entries = list("u");
  ASSERT_EQ(entries.size(), 3u);
  for (auto& e : entries) {
    EXPECT_GE(e["localTs"].get<std::int64_t>(), before);
    e.erase("localTs");
  }
  EXPECT_EQ(ok("sync_list", R"({"userId":"u"})")["unreadable"], 0);
  EXPECT_EQ(entries, json::parse(R"([
    {"baseV":"9","fields":null,"id":"A","op":"upsert","payload":{"x":1},"retry":0,"sent":false,"seq":)" +
                                 std::to_string(a) +
                                 R"(,"status":"pending"},
    {"baseV":null,"fields":null,"id":"B","op":"delete","payload":null,"retry":0,"sent":false,"seq":)" +
                                 std::to_string(b) +
                                 R"(,"status":"conflict"},
    {"baseV":null,"fields":null,"id":"C","op":"upsert","payload":{"y":2},"retry":0,"sent":false,"seq":)" +
                                 std::to_string(c) + R"(,"status":"stuck"}])"));
  EXPECT_EQ(list("nobody"), json::array());
}

TEST_F(Outbox, AnEditOfChangedFieldsJoinsOnlyTheEntryItWasBuiltOn) {
  init_store();
  const json base = {{"id", "A"}, {"owner", "O"}, {"note", "N"}};
  const auto edit = [&](const json& fields, const json& onto) {
    return json{
        {"userId", "u"},
        {"op",
         {{"id", "A"}, {"payload", base}, {"baseV", "1"}, {"fields", fields}, {"onto", onto}}}}
        .dump();
  };
  const std::int64_t a = ok("sync_enqueue", edit({{"owner", "X"}}, nullptr)).get<std::int64_t>();
  EXPECT_EQ(err("sync_enqueue", edit({{"note", "Y"}}, nullptr)),
            "本机暂存库中此行的修改已变化，请重新读取后再保存");
  EXPECT_EQ(err("sync_enqueue", edit({{"note", "Y"}}, a + 1)),
            "本机暂存库中此行的修改已变化，请重新读取后再保存");
  EXPECT_EQ(ok("sync_enqueue", edit({{"note", "Y"}}, a)), a);

  json entry = list("u").at(0);
  EXPECT_EQ(entry["payload"], base);
  EXPECT_EQ(entry["fields"], (json{{"note", "Y"}, {"owner", "X"}}));
  EXPECT_EQ(entry["sent"], false);
  EXPECT_EQ(ok("sync_mark_sent", json{{"seq", a}}.dump()), true);
  EXPECT_EQ(list("u").at(0)["sent"], true);
  EXPECT_EQ(ok("sync_mark_sent", json{{"seq", a}, {"sent", false}}.dump()), true);
  EXPECT_EQ(list("u").at(0)["sent"], false);
  EXPECT_EQ(ok("sync_mark_sent", json{{"seq", a}, {"sent", true}}.dump()), true);
  EXPECT_EQ(list("u").at(0)["sent"], true);
  EXPECT_EQ(ok("sync_mark_sent", R"({"seq":999999})"), false);
  EXPECT_EQ(ok("sync_conflicts", R"({"userId":"u"})"), json::array());
  mark(a, vqr::sync::OpStatus::Conflict);
  EXPECT_EQ(ok("sync_conflicts", R"({"userId":"u"})").at(0)["payload"],
            (json{{"id", "A"}, {"owner", "X"}, {"note", "Y"}}));

  // The server's copy wins only over what the agent was shown.
  const auto resolve = [&](const json& shown) {
    return json{{"seq", a}, {"local", false}, {"shown", shown}}.dump();
  };
  EXPECT_EQ(err("sync_resolve", resolve(base)), "本机暂存库中此行的修改已变化，请重新读取后再保存");
  EXPECT_EQ(list("u").size(), 1u);
  EXPECT_EQ(ok("sync_resolve", resolve({{"id", "A"}, {"owner", "X"}, {"note", "Y"}})), nullptr);
  EXPECT_EQ(list("u"), json::array());
}

TEST_F(Outbox, StatusConflictsAndResolve) {
  init_store();
  EXPECT_EQ(ok("sync_status", R"({"userId":"u"})").dump(),
            R"({"conflict":0,"pending":0,"stuck":0})");
  EXPECT_EQ(ok("sync_conflicts", R"({"userId":"u"})"), json::array());

  const std::int64_t a = enqueue("u", {{"id", "A"}, {"payload", {{"id", "A"}}}, {"baseV", "1"}});
  const std::int64_t b = enqueue("u", {{"op", "delete"}, {"id", "B"}});
  const std::int64_t c = enqueue("u", {{"id", "C"}});
  mark(a, vqr::sync::OpStatus::Conflict);
  mark(b, vqr::sync::OpStatus::Conflict);
  mark(c, vqr::sync::OpStatus::Stuck);

  EXPECT_EQ(ok("sync_status", R"({"userId":"u"})").dump(),
            R"({"conflict":2,"pending":0,"stuck":1})");
  EXPECT_EQ(ok("sync_conflicts", R"({"userId":"u"})").dump(),
            R"([{"baseV":"1","id":"A","op":"Upsert","payload":{"id":"A"},"retry":0,"seq":)" +
                std::to_string(a) +
                R"(},{"baseV":null,"id":"B","op":"Delete","payload":null,"retry":0,"seq":)" +
                std::to_string(b) + "}]");
  EXPECT_EQ(ok("sync_conflicts", R"({"userId":"other"})"), json::array());

  EXPECT_TRUE(ok("sync_resolve", json{{"seq", a}, {"local", true}}.dump()).is_null());
  EXPECT_TRUE(ok("sync_resolve", json{{"seq", b}, {"local", false}}.dump()).is_null());
  EXPECT_TRUE(ok("sync_resolve", R"({"seq":-1,"local":false})").is_null());
  EXPECT_EQ(ok("sync_status", R"({"userId":"u"})").dump(),
            R"({"conflict":0,"pending":1,"stuck":1})");
  const json entries = list("u");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["payload"], json({{"id", "A"}})) << "resolving keeps the payload";
  EXPECT_EQ(entries[0]["baseV"], "1");
}

TEST_F(Outbox, AckRemovesKnownNumbersAndIgnoresTheRest) {
  init_store();
  const std::int64_t a = enqueue("u", {{"id", "A"}});
  const std::int64_t b = enqueue("u", {{"id", "B"}});
  EXPECT_TRUE(ok("sync_ack", json{{"seqs", {a, a, 999999}}}.dump()).is_null());
  EXPECT_TRUE(ok("sync_ack", R"({"seqs":[]})").is_null());
  const json entries = list("u");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["seq"], b);
}

TEST_F(Outbox, BackToBackEnqueuesAreEachAnswered) {
  init_store();
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(start("sync_enqueue",
                          json{{"userId", "u"}, {"op", {{"id", "R" + std::to_string(i)}}}}.dump()));
  }
  std::set<std::int64_t> seqs;
  for (auto& call : calls) {
    Reply reply = call.get();
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    seqs.insert(reply.value.get<std::int64_t>());
  }
  EXPECT_EQ(seqs.size(), 12u);
  EXPECT_EQ(list("u").size(), 12u);
}

TEST_F(Outbox, FullQueueRefusesNewEntries) {
  init_store();
  for (int i = 0; i < 200; ++i) enqueue("u", {{"id", "R" + std::to_string(i)}});
  EXPECT_EQ(err("sync_enqueue", R"({"userId":"u","op":{"id":"extra"}})"),
            "队列已满（上限 200 条），请恢复在线状态后再写");
  EXPECT_EQ(list("u").size(), 200u);
}

TEST_F(Outbox, MarkWritesStatusAndRetryOfOneEntry) {
  init_store();
  const std::int64_t a = enqueue("u", {{"id", "A"}, {"payload", {{"id", "A"}}}, {"baseV", "3"}});
  const std::int64_t b = enqueue("u", {{"id", "B"}, {"payload", {{"id", "B"}}}});
  const struct {
    std::int64_t seq;
    const char* status;
    std::int64_t retry;
  } marks[] = {{a, "conflict", 0}, {b, "stuck", 10}, {b, "pending", 4}};
  for (const auto& m : marks) {
    EXPECT_EQ(
        ok("sync_mark", json{{"seq", m.seq}, {"status", m.status}, {"retry", m.retry}}.dump()),
        true);
  }
  EXPECT_EQ(ok("sync_mark", R"({"seq":999999,"status":"stuck","retry":1})"), false);
  const json entries = list("u");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["status"], "conflict");
  EXPECT_EQ(entries[0]["baseV"], "3");
  EXPECT_EQ(entries[1]["status"], "pending");
  EXPECT_EQ(entries[1]["retry"], 4);
  EXPECT_EQ(ok("sync_status", R"({"userId":"u"})").dump(),
            R"({"conflict":1,"pending":1,"stuck":0})");

  const std::pair<const char*, const char*> refused[] = {
      {R"({"seq":1,"status":"Pending","retry":0})",
       "command `sync_mark`: argument `status`: invalid value: string \"Pending\", expected one "
       "of `pending`, `conflict`, `stuck`"},
      {R"({"seq":1,"status":"stuck","retry":-1})",
       "command `sync_mark`: argument `retry`: invalid value: integer `-1`, expected u64"},
      {R"({"seq":1,"status":"stuck","retry":1.5})",
       "command `sync_mark`: argument `retry`: invalid type: floating point `1.5`, expected u64"},
      {R"({"seq":1,"status":"stuck","retry":9223372036854775808})",
       "command `sync_mark`: argument `retry`: invalid value: integer `9223372036854775808`, "
       "expected a non-negative i64"},
      {R"({"seq":1,"status":"stuck"})", "command `sync_mark`: argument `retry` is missing"},
      {R"({"seq":"1","status":"stuck","retry":0})",
       "command `sync_mark`: argument `seq`: invalid type: string \"1\", expected i64"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(err("sync_mark", args), text) << args;
  EXPECT_EQ(list("u"), entries);
}

// A run notes its next commit as sent with the acknowledgement of the one
// before: both are written, or neither.
TEST_F(Outbox, CommitAckSendSettlesOneEntryAndMarksTheNextInOneWrite) {
  init_store();
  const json row = {{"id", "A"}, {"note", "n"}};
  const std::int64_t a = enqueue("u", {{"id", "A"}, {"payload", row}, {"baseV", "1"}});
  const std::int64_t b = enqueue("u", {{"id", "B"}, {"payload", {{"id", "B"}}}, {"baseV", "1"}});
  const auto ack_send = [&](std::int64_t seq, std::int64_t next) {
    return json{{"seq", seq}, {"payload", row}, {"version", "2"}, {"next", next}}.dump();
  };

  EXPECT_EQ(ok("sync_commit_ack_send", ack_send(a, b)),
            (json{{"settled", "removed"}, {"sent", true}}));
  json entries = list("u");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["seq"], b);
  EXPECT_EQ(entries[0]["sent"], true);
  EXPECT_EQ(ok("sync_commit_ack_send", ack_send(a, 999999)),
            (json{{"settled", "missing"}, {"sent", false}}));

  EXPECT_EQ(err("sync_commit_ack_send", json{{"seq", b}, {"payload", row}}.dump()),
            "command `sync_commit_ack_send`: argument `next` is missing");
  EXPECT_EQ(list("u"), entries);
}

TEST_F(Outbox, CommitAckRemovesWhatWasSentAndKeepsLaterEdits) {
  init_store();
  const json sent = {{"id", "A"}, {"note", "first"}, {"cloudPlatformPassword", "pw"}};
  const std::int64_t a = enqueue("u", {{"id", "A"}, {"payload", sent}, {"baseV", "1"}});
  ok("sync_mark", json{{"seq", a}, {"status", "pending"}, {"retry", 2}}.dump());
  // An edit joins the entry while `sent` is on its way.
  json later = sent;
  later["note"] = "second";
  EXPECT_EQ(enqueue("u", {{"id", "A"}, {"payload", later}}), a);

  EXPECT_EQ(ok("sync_commit_ack", json{{"seq", a}, {"payload", sent}, {"version", "2"}}.dump()),
            "kept");
  json entries = list("u");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["payload"], later);
  EXPECT_EQ(entries[0]["baseV"], "2") << "rebased on the committed version";
  EXPECT_EQ(entries[0]["retry"], 0);

  EXPECT_EQ(
      ok("sync_commit_ack", json{{"seq", a}, {"payload", later}, {"version", nullptr}}.dump()),
      "removed");
  EXPECT_EQ(ok("sync_commit_ack", json{{"seq", a}, {"payload", later}}.dump()), "missing");
  EXPECT_EQ(list("u"), json::array());

  const std::int64_t d = enqueue("u", {{"op", "delete"}, {"id", "D"}});
  EXPECT_EQ(err("sync_commit_ack", json{{"seq", d}, {"version", true}}.dump()),
            "command `sync_commit_ack`: argument `version`: invalid type: boolean `true`, "
            "expected a version (text or number)");
  EXPECT_EQ(err("sync_commit_ack", R"({"payload":null})"),
            "command `sync_commit_ack`: argument `seq` is missing");
  EXPECT_EQ(list("u").size(), 1u);
  EXPECT_EQ(ok("sync_commit_ack", json{{"seq", d}, {"payload", nullptr}}.dump()), "removed");
}

TEST_F(Outbox, AnUnreadableEntryIsLoggedAndSkippedByEveryListing) {
  init_store();
  const std::filesystem::path log_dir = dir_.path() / "logs";
  ASSERT_TRUE(install_logging(log_dir));
  const std::int64_t a = enqueue("u", {{"id", "A"}, {"payload", {{"id", "A"}}}, {"baseV", "1"}});
  const std::int64_t b = enqueue("u", {{"id", "B"}, {"payload", {{"id", "B"}}}});
  ok("sync_mark", json{{"seq", a}, {"status", "conflict"}, {"retry", 0}}.dump());
  ok("sync_mark", json{{"seq", b}, {"status", "conflict"}, {"retry", 0}}.dump());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().string().c_str(), &db), SQLITE_OK);
  const std::string damage =
      "UPDATE pending_ops SET payload_json = '{\"note\":\"private' "
      "WHERE seq = " +
      std::to_string(b);
  EXPECT_EQ(sqlite3_exec(db, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  EXPECT_EQ(ok("sync_status", R"({"userId":"u"})").dump(),
            R"({"conflict":1,"pending":0,"stuck":0})");
  const json conflicts = ok("sync_conflicts", R"({"userId":"u"})");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]["seq"], a);
  const json listed = ok("sync_list", R"({"userId":"u"})");
  EXPECT_EQ(listed["unreadable"], 1);
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["seq"], a);

  const std::string log = read_bytes(log_dir / log_file_name());
  const std::string line = "[vqr_desktop_lib::outbox][WARN] outbox entry " + std::to_string(b) +
                           " of user \"u\" cannot be read and is left out: payload_json is not "
                           "valid JSON";
  std::size_t lines = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << "once per listing call:\n" << log;
  EXPECT_EQ(log.find("private"), std::string::npos) << log;
}

}  // namespace
}  // namespace vqr::desktop::testing
