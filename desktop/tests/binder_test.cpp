// The binder between the command table and typed handlers: arguments read
// into a struct with the host's failure texts, the one answer for a store
// command while no store is open, and typed errors turned into their text.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <variant>

#include "commands/binder.hpp"
#include "vqr/sync/engine.hpp"

namespace vqr::desktop {
namespace {

using nlohmann::json;

class NoDirs final : public AppContext {
 public:
  std::filesystem::path data_dir() const override { return {}; }
  std::filesystem::path log_dir() const override { return {}; }
};

struct EveryKind {
  std::string text;
  bool flag = false;
  std::int64_t n = 0;
  std::int64_t count = 0;
  std::string pick;
  std::vector<std::int64_t> list;
  json any;
  std::optional<std::string> note;
  std::optional<json> extra;
  static constexpr auto fields() {
    return std::tuple{arg("text", &EveryKind::text),
                      arg("flag", &EveryKind::flag),
                      arg("n", &EveryKind::n),
                      arg("count", &EveryKind::count, NonNegative{}),
                      arg("pick", &EveryKind::pick, OneOf{"a", "b"}),
                      arg("list", &EveryKind::list),
                      arg("any", &EveryKind::any),
                      arg("note", &EveryKind::note),
                      arg("extra", &EveryKind::extra)};
  }
};

json echo(const EveryKind& a, CommandEnv&) {
  return {{"text", a.text},
          {"flag", a.flag},
          {"n", a.n},
          {"count", a.count},
          {"pick", a.pick},
          {"list", a.list},
          {"any", a.any},
          {"note", a.note ? json(*a.note) : json("-")},
          {"extra", a.extra ? *a.extra : json("-")}};
}

std::atomic<int> store_calls{0};
sync::Result<json> needs_store(const EveryKind&, sync::SyncEngine&) {
  ++store_calls;
  return nullptr;
}

struct Refused {
  std::string why;
  std::string display() const { return "refused: " + why; }
};
struct Broken {
  int code = 0;
  std::string display() const { return "broken " + std::to_string(code); }
};

vqr::Expected<json, Refused> refuses(const NoArgs&, CommandEnv&) {
  return vqr::Unexpected(Refused{"no"});
}
vqr::Expected<json, std::variant<Refused, Broken>> breaks(const NoArgs&, CommandEnv&) {
  return vqr::Unexpected(std::variant<Refused, Broken>(Broken{7}));
}
vqr::Expected<json, Refused> answers(const NoArgs&, CommandEnv&) { return json{{"b", 1}}; }

class Binder : public ::testing::Test {
 protected:
  ipc::Reply call(BoundHandler handler, std::string_view args) {
    return run_bound("probe", handler, args, CommandEnv{state_, app_});
  }
  std::string failure(BoundHandler handler, std::string_view args) {
    ipc::Reply reply = call(handler, args);
    EXPECT_FALSE(reply.ok) << args << " -> " << reply.value.dump();
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
  }

  SyncState state_;
  NoDirs app_;
};

constexpr const char* kComplete =
    R"({"text":"t","flag":true,"n":-3,"count":4,"pick":"b","list":[1,2],"any":null,)"
    R"("note":"x","extra":{"k":[1]}})";

TEST_F(Binder, ReadsEveryMemberKind) {
  ipc::Reply reply = call(&bound<&echo>, kComplete);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, json::parse(R"({"text":"t","flag":true,"n":-3,"count":4,"pick":"b",
      "list":[1,2],"any":null,"note":"x","extra":{"k":[1]}})"));

  reply = call(&bound<&echo>, R"({"text":"t","flag":false,"n":0,"count":0,"pick":"a","list":[],
      "any":[],"note":null})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["note"], "-") << "null reads as absent";
  EXPECT_EQ(reply.value["extra"], "-");
}

TEST_F(Binder, FirstFailingMemberIsReportedInTheHostsWords) {
  const auto with = [](const char* key, json value) {
    json args = json::parse(kComplete);
    if (value.is_discarded()) {
      args.erase(key);
    } else {
      args[key] = std::move(value);
    }
    return args.dump();
  };
  const json missing(json::value_t::discarded);
  const struct {
    std::string args;
    std::string text;
  } cases[] = {
      {"{}", "command `probe`: argument `text` is missing"},
      {"[1]", "command `probe`: argument `text` is missing"},
      {R"({"flag":"yes"})", "command `probe`: argument `text` is missing"},
      {with("text", 1),
       "command `probe`: argument `text`: invalid type: integer `1`, expected a "
       "string"},
      {with("flag", missing), "command `probe`: argument `flag` is missing"},
      {with("flag", "true"),
       "command `probe`: argument `flag`: invalid type: string \"true\", "
       "expected a boolean"},
      {with("n", 1.5),
       "command `probe`: argument `n`: invalid type: floating point `1.5`, "
       "expected i64"},
      {with("count", -1),
       "command `probe`: argument `count`: invalid value: integer `-1`, "
       "expected u64"},
      {with("pick", "c"),
       "command `probe`: argument `pick`: invalid value: string \"c\", "
       "expected one of `a`, `b`"},
      {with("list", json::array({1, "2"})),
       "command `probe`: argument `list`: invalid type: string \"2\", expected i64"},
      {with("any", missing), "command `probe`: argument `any` is missing"},
      {with("note", 5),
       "command `probe`: argument `note`: invalid type: integer `5`, expected a "
       "string or null"},
      {"{\"text\":", "command `probe`: arguments are not JSON: "},
  };
  for (const auto& c : cases) {
    const std::string text = failure(&bound<&echo>, c.args);
    if (c.text.ends_with(": ")) {
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.text) << c.args;
    }
  }
}

TEST_F(Binder, StoreCommandWithoutAStoreIsAnsweredWithoutItsHandler) {
  store_calls = 0;
  EXPECT_EQ(failure(&bound<&needs_store>, kComplete), kNotInitialised);
  EXPECT_EQ(failure(&bound<&needs_store>, "{}"), "command `probe`: argument `text` is missing")
      << "the arguments are checked before the store";
  EXPECT_EQ(store_calls.load(), 0);
}

TEST_F(Binder, TypedErrorsBecomeTheirDisplayText) {
  EXPECT_EQ(failure(&bound<&refuses>, "{}"), "refused: no");
  EXPECT_EQ(failure(&bound<&breaks>, "{}"), "broken 7");
  ipc::Reply reply = call(&bound<&answers>, "{}");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, json({{"b", 1}}));
  EXPECT_EQ(failure(&bound<&answers>, "{").rfind("command `probe`: arguments are not JSON: ", 0),
            0u)
      << "a command without arguments still needs readable text";
}

}  // namespace
}  // namespace vqr::desktop
