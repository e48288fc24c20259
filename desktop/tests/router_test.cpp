// Routing by exact name, argument reading and reply encoding.

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support.hpp"
#include "vqr/ipc/json_text.hpp"

namespace vqr::desktop::testing {
namespace {

using ipc::encode;
using ipc::is_utf8;
using nlohmann::json;

// Checks how a command name and its argument text turn into one reply, or into none when the name
// is not taken. Tests of reply texts use the fixture's helpers, while tests of who owns a call
// pass the router a ReplyHandle of their own. Several also look at the shared SyncState and the
// data directory, to show that a refused call left no trace. The last two tests need no fixture:
// one runs a handler against directories that throw, the other calls encode directly.
class Router : public HostFixture {};

TEST_F(Router, TakesOnlyExactNames) {
  // Each entry differs from a real command by case, a space, a missing part or a prefix. The one
  // with an explicit length of 10 is the nine letters of sync_init plus a NUL, which a comparison
  // that stops at the first NUL would accept.
  const std::string near_misses[] = {"Sync_Init",
                                     "sync_init ",
                                     " sync_init",
                                     "sync",
                                     "",
                                     std::string("sync_init\0", 10),
                                     "SYNC_STATUS",
                                     "plugin:http|fetch_send"};
  for (const auto& name : near_misses) {
    ReplyHandle handle([](Reply) {});
    EXPECT_FALSE(router_.route(name, "{}", handle)) << name;
    EXPECT_FALSE(handle.replied()) << "the caller keeps an unrouted call";
  }
  // This text comes from the fixture's start, which rejects a handle the router declined; route
  // itself returns only false.
  EXPECT_EQ(err("Sync_Init", R"({"dbPath":"x"})"), "Command Sync_Init not found");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
}

TEST_F(Router, AcceptsEveryCommandOfTheTable) {
  for (const char* name : {"sync_init", "sync_status", "sync_conflicts", "sync_enqueue",
                           "sync_resolve", "sync_ack", "sync_set_config", "sync_get_config",
                           "sync_set_log_level", "sync_list", "sync_mark", "sync_commit_ack"}) {
    // The callback shares ownership of the promise because it may run on a pool thread. A second
    // reply would make set_value throw.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    ReplyHandle handle([promise](Reply r) { promise->set_value(std::move(r)); });
    // An array has no named arguments, so commands that need one fail and the others may succeed.
    // Either outcome will do here, since only the acceptance of the name is tested.
    ASSERT_TRUE(router_.route(name, "[]", handle)) << name;
    // replied() must be true as soon as route returns, even if the handler has not run yet, so a
    // caller cannot answer the same call again.
    EXPECT_TRUE(handle.replied()) << "the router owns the call now";
    future.get();
  }
}

TEST_F(Router, ArgumentFailuresNameKeyAndCommandAndChangeNothing) {
  // The integer case is 2^63, one more than the largest i64, 9223372036854775807, so it is a valid
  // JSON integer but out of range. 1e400 does not fit a double either, so parsing itself fails and
  // the message names no argument.
  const struct {
    const char* command;
    std::string args;
    std::string text;
  } cases[] = {
      {"sync_status", "{}", "command `sync_status`: argument `userId` is missing"},
      {"sync_status", R"({"userid":"u"})", "command `sync_status`: argument `userId` is missing"},
      {"sync_init", "[]", "command `sync_init`: argument `dbPath` is missing"},
      {"sync_init", R"({"dbPath":5})",
       "command `sync_init`: argument `dbPath`: invalid type: integer `5`, expected a string"},
      {"sync_resolve", R"({"seq":"7","local":true})",
       "command `sync_resolve`: argument `seq`: invalid type: string \"7\", expected i64"},
      {"sync_resolve", R"({"seq":1.5,"local":true})",
       "command `sync_resolve`: argument `seq`: invalid type: floating point `1.5`, expected i64"},
      {"sync_resolve", R"({"seq":9223372036854775808,"local":true})",
       "command `sync_resolve`: argument `seq`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"sync_resolve", R"({"seq":1e400,"local":true})",
       "command `sync_resolve`: arguments are not JSON: [json.exception.out_of_range.406] number "
       "overflow parsing '1e400'"},
      {"sync_resolve", R"({"seq":1,"local":"true"})",
       "command `sync_resolve`: argument `local`: invalid type: string \"true\", expected a "
       "boolean"},
      {"sync_resolve", R"({"seq":1})", "command `sync_resolve`: argument `local` is missing"},
      {"sync_ack", R"({"seqs":[1,"2"]})",
       "command `sync_ack`: argument `seqs`: invalid type: string \"2\", expected i64"},
      {"sync_ack", R"({"seqs":{"0":1}})",
       "command `sync_ack`: argument `seqs`: invalid type: map, expected a sequence"},
      {"sync_ack", R"({"seqs":null})",
       "command `sync_ack`: argument `seqs`: invalid type: null, expected a sequence"},
      {"sync_enqueue", R"({"userId":"u"})", "command `sync_enqueue`: argument `op` is missing"},
      {"sync_set_log_level", R"({"level":3})",
       "command `sync_set_log_level`: argument `level`: invalid type: integer `3`, expected a "
       "string"},
      {"sync_set_config", "{}", "command `sync_set_config`: argument `config` is missing"},
      {"sync_list", R"({"userId":["u"]})",
       "command `sync_list`: argument `userId`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.text) << c.args;
  // An empty engine shows that the sync_init cases opened no store. The data directory was created
  // empty by the fixture and has to stay so.
  EXPECT_FALSE(state_->engine.lock()->has_value());
  EXPECT_EQ(state_->log_level.load(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(app_->data_dir()));
}

TEST_F(Router, UnreadableArgumentTextFailsNamingTheCommand) {
  // The nesting sits in the unused key x beside a valid userId, so the depth limit must hold for
  // the whole text and not just for the arguments a command reads.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    std::string args;
    std::string starts;
  } cases[] = {
      {"{\"userId\":\"\xff\"}", "command `sync_status`: arguments are not valid UTF-8"},
      {"{\"userId\":", "command `sync_status`: arguments are not JSON: "},
      // The parser's excerpt stops inside the two-byte character.
      {"\xd4\xb3", "command `sync_status`: arguments are not JSON: "},
      {R"({"userId":"u","x":)" + deep + "}",
       "command `sync_status`: arguments nest deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    const std::string text = err("sync_status", c.args);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. What follows the prefix is the parser's wording.
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
    EXPECT_TRUE(is_utf8(text)) << text;
  }
}

TEST_F(Router, DoesNotWaitForTheHandler) {
  // Holding the engine lock blocks sync_status inside its handler. The timeout below therefore
  // shows that route returned while the handler was still waiting.
  auto held = state_->engine.lock();
  auto status = start("sync_status", R"({"userId":"u"})");
  EXPECT_EQ(status.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Settings commands are not held up by a busy store.
  EXPECT_TRUE(ok("sync_set_log_level", R"({"level":"warn"})").is_null());
  // The lock must go before get(), or the handler could not finish and the test would wait for
  // itself.
  held.unlock();
  EXPECT_EQ(status.get().value, "sync 未初始化：先调 sync_init");
}

class ThrowingApp final : public AppContext {
 public:
  // The exception text matters: the test below expects it at the end of the error reply.
  std::filesystem::path data_dir() const override { throw std::runtime_error("no home"); }
  std::filesystem::path log_dir() const override { throw std::runtime_error("no home"); }
};

TEST(RouterFailures, HandlerThatThrowsStillRepliesOnce) {
  auto pool = std::make_shared<TaskPool>(2);
  CommandRouter router(std::make_shared<SyncState>(), std::make_shared<ThrowingApp>(), pool);
  std::atomic<int> replies{0};
  std::promise<Reply> got;
  ReplyHandle handle([&](Reply r) {
    // Only the first reply fills the promise. A second one would throw from set_value, so it is
    // counted instead and shows up in the final check.
    if (++replies == 1) got.set_value(std::move(r));
  });
  ASSERT_TRUE(router.route("sync_get_config", "{}", handle));
  Reply reply = got.get_future().get();
  pool.reset();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "内部错误：no home");
  EXPECT_EQ(replies.load(), 1);
}

TEST(ReplyEncoding, KeysInByteOrderAndUnencodableTextReported) {
  std::string error;
  // nlohmann::json reads a braced list as an object when each element is a pair starting with a
  // string, so "a" holds an object, while {1.5, -2} becomes an array.
  json value = {{"z", 1}, {"B", 2}, {"a", {{"é", 3}, {"e", nullptr}}}, {"_", {1.5, -2}}};
  // Keys sort by byte value, not alphabetically: B is 0x42, _ is 0x5F, a is 0x61 and z is 0x7A.
  // Inside "a", e (0x65) precedes é, whose first UTF-8 byte is 0xC3.
  EXPECT_EQ(encode(value, error), R"({"B":2,"_":[1.5,-2],"a":{"e":null,"é":3},"z":1})");
  EXPECT_FALSE(encode(json("\xff"), error));
  EXPECT_NE(error.find("invalid UTF-8 byte"), std::string::npos) << error;
}

}  // namespace
}  // namespace vqr::desktop::testing
