// Drives the vqr-invoke executable as a separate process, as the command
// conformance tests in other languages do.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace vqr::desktop::testing {
namespace {

using nlohmann::json;

class InvokeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<std::string> env = {"HOME=" + dir_.path().string(),
                                    "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                                    "XDG_STATE_HOME=" + (dir_.path() / "state").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_DATA_HOME=", 0) != 0 &&
          entry.rfind("XDG_STATE_HOME=", 0) != 0) {
        env.emplace_back(entry);
      }
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      char* const argv[] = {const_cast<char*>(VQR_INVOKE_PATH), nullptr};
      ::execve(VQR_INVOKE_PATH, argv, envp.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }

  void TearDown() override {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
  }

  bool read_line(std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return c != EOF || !line.empty();
  }

  // Sends one request and waits for its reply line; nothing else may be in flight.
  json ask(const std::string& cmd, const json& args) {
    send(json{{"id", cmd}, {"cmd", cmd}, {"args", args}}.dump());
    std::string line;
    EXPECT_TRUE(read_line(line)) << cmd;
    json reply = json::parse(line, nullptr, false);
    EXPECT_EQ(reply["id"], cmd) << line;
    return reply;
  }

  int finish() {
    std::fclose(in_);
    in_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

TEST_F(InvokeProcess, AnswersOverlappingRequestsEachOnce) {
  const std::string db = (dir_.path() / "outbox.db").string();
  send(json{{"id", "init"}, {"cmd", "sync_init"}, {"args", {{"dbPath", db}}}}.dump());
  std::string line;
  ASSERT_TRUE(read_line(line));
  EXPECT_EQ(line, R"({"id":"init","ok":null})");

  // Everything below is in flight at once.
  for (int i = 0; i < 20; ++i) {
    send(json{{"id", i},
              {"cmd", "sync_enqueue"},
              {"args", {{"userId", "u1"}, {"op", {{"id", "R" + std::to_string(i)}}}}}}
             .dump());
  }
  send(
      R"({"id":"cfg","cmd":"sync_set_config","args":{"config":{"syncEnabled":true,"syncFreqSec":45,"logLevel":"warn"}}})");
  send(R"({"id":"level","cmd":"sync_set_log_level","args":{"level":"debug"}})");
  send(R"({"id":"nf","cmd":"sync_Status","args":{"userId":"u1"}})");
  send(R"({"id":{"n":[1]},"cmd":"sync_status"})");
  send("not json");
  send(R"({"id":"nocmd"})");

  std::map<std::string, json> replies;
  for (int i = 0; i < 26; ++i) {
    ASSERT_TRUE(read_line(line)) << "reply " << i;
    json reply = json::parse(line);
    const std::string key = reply["id"].dump();
    EXPECT_EQ(replies.count(key), 0u) << "answered twice: " << line;
    replies[key] = reply;
  }
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(read_line(line)) << "unexpected extra reply " << line;

  std::set<std::int64_t> seqs;
  for (int i = 0; i < 20; ++i) seqs.insert(replies.at(std::to_string(i))["ok"].get<std::int64_t>());
  EXPECT_EQ(seqs.size(), 20u);
  EXPECT_EQ(replies.at(R"("cfg")").dump(), R"({"id":"cfg","ok":null})");
  EXPECT_EQ(replies.at(R"("level")").dump(), R"({"id":"level","ok":null})");
  EXPECT_EQ(replies.at(R"("nf")").dump(), R"({"err":"Command sync_Status not found","id":"nf"})");
  EXPECT_EQ(replies.at(R"({"n":[1]})")["err"],
            "command `sync_status`: argument `userId` is missing");
  EXPECT_TRUE(replies.at("null")["err"].is_string());
  EXPECT_EQ(replies.at(R"("nocmd")")["err"], "request has no \"cmd\" string");
  EXPECT_EQ(read_bytes(dir_.path() / "data" / "example.qarvel.desktop" / "vqr_sync_config.json"),
            "{\n  \"syncEnabled\": true,\n  \"syncFreqSec\": 45,\n  \"logLevel\": \"warn\"\n}");
}

TEST_F(InvokeProcess, EachRunStartsUninitialised) {
  send(R"({"id":1,"cmd":"sync_list","args":{"userId":"u1"}})");
  send(R"({"id":2,"cmd":"sync_get_config","args":{}})");
  EXPECT_EQ(finish(), 0);
  std::map<int, std::string> replies;
  std::string line;
  while (read_line(line)) {
    json reply = json::parse(line);
    replies[reply["id"].get<int>()] = line;
  }
  EXPECT_EQ(replies[1], R"({"err":"sync 未初始化：先调 sync_init","id":1})");
  EXPECT_EQ(replies[2], R"({"id":2,"ok":{"logLevel":"info","syncEnabled":true,"syncFreqSec":30}})");
}

TEST_F(InvokeProcess, SettlesAnEntryThroughItsLife) {
  const std::string db = (dir_.path() / "outbox.db").string();
  EXPECT_EQ(ask("sync_mark", {{"seq", 1}, {"status", "stuck"}, {"retry", 1}})["err"],
            "sync 未初始化：先调 sync_init");
  EXPECT_EQ(ask("sync_init", {{"dbPath", db}}).dump(), R"({"id":"sync_init","ok":null})");
  const json row = {{"id", "A"}, {"note", "x"}};
  const json seq =
      ask("sync_enqueue",
          {{"userId", "u1"}, {"op", {{"id", "A"}, {"payload", row}, {"baseV", "1"}}}})["ok"];
  ASSERT_TRUE(seq.is_number_integer());

  EXPECT_EQ(ask("sync_mark", {{"seq", seq}, {"status", "conflict"}, {"retry", 3}})["ok"], true);
  EXPECT_EQ(ask("sync_mark", {{"seq", 999}, {"status", "stuck"}, {"retry", 0}})["ok"], false);
  const json listed = ask("sync_list", {{"userId", "u1"}})["ok"];
  ASSERT_EQ(listed["entries"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["unreadable"], 0);
  const json entry = listed["entries"][0];
  EXPECT_EQ(entry["status"], "conflict");
  EXPECT_EQ(entry["retry"], 3);

  EXPECT_EQ(
      ask("sync_commit_ack", {{"seq", seq}, {"payload", {{"id", "A"}}}, {"version", "2"}})["ok"],
      "kept");
  EXPECT_EQ(ask("sync_list", {{"userId", "u1"}})["ok"]["entries"][0]["baseV"], "2");
  EXPECT_EQ(ask("sync_commit_ack", {{"seq", seq}, {"payload", row}})["ok"], "removed");
  EXPECT_EQ(ask("sync_commit_ack", {{"seq", seq}, {"payload", row}})["ok"], "missing");
  EXPECT_EQ(ask("sync_list", {{"userId", "u1"}})["ok"].dump(), R"({"entries":[],"unreadable":0})");
  EXPECT_EQ(finish(), 0);
}

TEST_F(InvokeProcess, KeepsTheInstallIdJournalAndCopyAcrossARestart) {
  const std::string db = (dir_.path() / "outbox.db").string();
  ASSERT_EQ(ask("sync_init", {{"dbPath", db}}).dump(), R"({"id":"sync_init","ok":null})");
  const json id = ask("sync_install_id", json::object())["ok"];
  ASSERT_TRUE(id.is_string()) << id;
  EXPECT_EQ(ask("sync_log_append",
                {{"userId", "u1"}, {"event", "run"}, {"detail", {{"committed", 2}}}})["ok"],
            1);
  EXPECT_EQ(ask("mirror_put_rows",
                {{"userId", "u1"},
                 {"rows", {{{"id", "A"}, {"version", 7}, {"cloudPlatformPassword", "pw"}}}}})["ok"],
            1);
  EXPECT_TRUE(ask("mirror_put_page", {{"userId", "u1"}, {"key", "registry:1"}, {"value", {1, 2}}})
                  .contains("ok"));
  EXPECT_EQ(finish(), 0);

  TearDown();
  SetUp();
  ASSERT_EQ(ask("sync_init", {{"dbPath", db}}).dump(), R"({"id":"sync_init","ok":null})");
  EXPECT_EQ(ask("sync_install_id", json::object())["ok"], id);
  const json events = ask("sync_log_list", {{"userId", "u1"}, {"limit", 10}})["ok"];
  ASSERT_EQ(events.size(), 1u) << events;
  EXPECT_EQ(events[0]["detail"], (json{{"committed", 2}}));
  const json rows = ask("mirror_list_rows", {{"userId", "u1"}})["ok"];
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["row"], (json{{"id", "A"}, {"version", "7"}}));
  EXPECT_EQ(ask("mirror_get_page", {{"userId", "u1"}, {"key", "registry:1"}})["ok"]["value"],
            json({1, 2}));
  EXPECT_EQ(ask("mirror_get_page", {{"userId", "u2"}, {"key", "registry:1"}})["ok"], nullptr);
  EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace vqr::desktop::testing
