/*
 * Checks how a command name sent by the page is routed: a bare name goes to the host handler, a
 * plugin:service|command name goes to a service if the capability allows it, and each refusal has
 * an exact text. The fixture builds the capability and the dispatcher from one list of services,
 * so both know the same commands. Tests read the reply as soon as dispatch returns, so the
 * handlers used here must answer within the call. The last test covers running_version and needs
 * no dispatcher.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "vqr/shell/dispatch.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::shell {
namespace {

// A plug-in that answers its one command with its own name.
class EchoService final : public ipc::PluginService {
 public:
  explicit EchoService(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::vector<std::string> commands() const override { return {"fetch", "check"}; }
  bool handle(std::string_view command, std::string args, const ipc::CallOrigin&,
              ipc::ReplyHandle& reply) override {
    if (command != "fetch" && command != "check") return false;
    // Service, command and arguments all show in the reply, so a test can tell which service ran:
    // http, fetch and {} give "http|fetch {}".
    reply.resolve(name_ + "|" + std::string(command) + " " + args);
    return true;
  }

 private:
  std::string name_;
};

struct Outcome {
  bool ok;
  std::string text;
};

class DispatchTest : public ::testing::Test {
 protected:
  // The reply lambda writes to a local by reference, so the answer has to come before dispatch
  // returns. The value is read as a string, which limits this helper to commands that answer with
  // text.
  Outcome call(std::string_view command, ipc::CallOrigin origin = {"main", true}) {
    std::optional<ipc::Reply> got;
    dispatcher_.dispatch(origin, command, "{}",
                         ipc::ReplyHandle([&](ipc::Reply r) { got = std::move(r); }));
    EXPECT_TRUE(got.has_value()) << command;
    if (!got) return {false, ""};
    return {got->ok, got->value.get<std::string>()};
  }

  // Declared before services_ and dispatcher_ because their initialisers use it; members are
  // initialised in declaration order.
  std::shared_ptr<ipc::ResourceTable> table_ = std::make_shared<ipc::ResourceTable>();
  std::vector<std::shared_ptr<ipc::PluginService>> services_{
      std::make_shared<EchoService>("http"), make_resources_service(table_),
      make_app_service("0.1.1", "Qarvel工作台", "example.qarvel.desktop"),
      make_path_service("/home/agent/.local/share/example.qarvel.desktop")};
  Dispatcher dispatcher_{main_window_capability(services_),
                         [](std::string_view name, std::string, ipc::ReplyHandle& reply) {
                           // Compares the whole name, so "sync" and "Sync_Get_config" are both
                           // declined here and end as "not found".
                           if (name != "sync_get_config") return false;
                           reply.resolve("host " + std::string(name));
                           return true;
                         },
                         services_};
};

TEST_F(DispatchTest, RoutesAndRefusesWithTheShellTexts) {
  const struct {
    const char* command;
    bool local;
    bool ok;
    const char* text;
  } cases[] = {
      {"sync_get_config", true, true, "host sync_get_config"},
      {"sync_get_config", false, true, "host sync_get_config"},
      {"Sync_Get_config", true, false, "Command Sync_Get_config not found"},
      {"sync", true, false, "Command sync not found"},
      {"plugin:http|fetch", true, true, "http|fetch {}"},
      {"plugin:http|fetch", false, false, "Command plugin:http|fetch not allowed by ACL"},
      {"plugin:log|log", true, false, "Command plugin:log|log not allowed by ACL"},
      {"plugin:window|close", true, false, "Command plugin:window|close not allowed by ACL"},
      {"plugin:updater|check", true, false, "Command plugin:updater|check not allowed by ACL"},
      {"plugin:http|check", true, true, "http|check {}"},
      {"plugin:app|identifier", true, true, "example.qarvel.desktop"},
      {"plugin:app|version", true, true, "0.1.1"},
      {"plugin:app|name", true, true, "Qarvel工作台"},
      {"plugin:resources|close", true, false, "command `close`: argument `rid` is missing"},
      {"plugin:path|resolve_directory", true, false,
       "command `resolve_directory`: argument `directory` is missing"},
      {"plugin:path|resolve_directory", false, false,
       "Command plugin:path|resolve_directory not allowed by ACL"},
      {"plugin:path|join", true, false, "Command plugin:path|join not allowed by ACL"},
  };
  for (const auto& c : cases) {
    // The window is "main" in every row and only the local flag varies: without it the host
    // command is still answered, while plug-in commands are refused.
    const Outcome got = call(c.command, {"main", c.local});
    EXPECT_EQ(got.ok, c.ok) << c.command;
    EXPECT_EQ(got.text, c.text) << c.command;
  }
  // Same command and local flag as an accepted row, but from another window, so the refusal comes
  // from the window name alone.
  EXPECT_EQ(call("plugin:http|fetch", {"settings", true}).text,
            "Command plugin:http|fetch not allowed by ACL");
}

TEST_F(DispatchTest, RefusesNamesThatAreNotExactText) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after a NUL: "sync_get_config\0x" is 17 bytes long, where a C
  // string would end at 15 and look like the real command. The other names are invalid UTF-8: a
  // stray 0xff, a lead byte with nothing after it, and an encoded surrogate.
  for (const std::string_view name :
       {"sync_get_config\0x"sv, "sync_get_config\0"sv, "plugin:app|version\0"sv,
        "sync_get_config\xff"sv, "plugin:app|version\xc3"sv, "sync_\xed\xa0\x80"sv}) {
    const Outcome got = call(name);
    EXPECT_FALSE(got.ok) << name;
    EXPECT_EQ(got.text, kBadCommandNameText) << name;
  }
}

TEST_F(DispatchTest, PathServiceNamesTheApplicationDataDirectory) {
  std::optional<ipc::Reply> got;
  // Dispatched directly because call() always sends {} as the arguments.
  dispatcher_.dispatch({"main", true}, "plugin:path|resolve_directory",
                       R"({"directory":"appData"})",
                       ipc::ReplyHandle([&](ipc::Reply r) { got = std::move(r); }));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->value, "/home/agent/.local/share/example.qarvel.desktop");
}

TEST_F(DispatchTest, ResourcesCloseReleasesAHandleOnce) {
  const auto rid = table_->add(std::make_shared<int>(7));
  auto close = [&] {
    std::optional<ipc::Reply> got;
    dispatcher_.dispatch({"main", true}, "plugin:resources|close",
                         "{\"rid\":" + std::to_string(rid) + "}",
                         ipc::ReplyHandle([&](ipc::Reply r) { got = std::move(r); }));
    return *got;
  };
  EXPECT_TRUE(close().ok);
  // The service shares table_ with the fixture, so a close made through the dispatcher shows up
  // here.
  EXPECT_EQ(table_->get<int>(rid), nullptr);
  const ipc::Reply again = close();
  EXPECT_FALSE(again.ok);
  // A second close is an error that names the id, not a silent success.
  EXPECT_EQ(again.value, "resource id " + std::to_string(rid) + " is invalid");
}

// The version an installed bundle carries beside its executable, which an
// update replaces; the built version everywhere else.
TEST(RunningVersionTest, ReadsTheBundleVersionFileOrFallsBackToTheBuild) {
  namespace fs = std::filesystem;
  const vqr::test::TempDir tmp;
  const fs::path& root = tmp.path();
  // Only the first line counts, with blanks around it trimmed: the "padded" row drops "ignored",
  // and "blank line" falls back although its second line holds a version.
  const struct {
    const char* name;
    const char* file;  // nullptr: no version file
    const char* shown;
  } cases[] = {
      {"installed", "0.2.0\n", "0.2.0"},
      {"padded", "  1.0.0-rc.1+b5 \r\nignored\n", "1.0.0-rc.1+b5"},
      {"missing", nullptr, "0.1.1"},
      {"empty", "", "0.1.1"},
      {"blank line", "\n0.2.0\n", "0.1.1"},
      {"not a version", "<b>0.2.0</b>\n", "0.1.1"},
      {"too long", "1111111111111111111111111111111111111111111111111111111111111111.0\n", "0.1.1"},
  };
  for (const auto& c : cases) {
    const fs::path bundle = root / c.name;
    fs::create_directories(bundle);
    // A null entry writes no file while "" writes an empty one, so these are two separate cases.
    // The temporary stream closes at the end of the statement, before the file is read.
    if (c.file) std::ofstream(bundle / "version") << c.file;
    EXPECT_EQ(running_version(bundle / "vqr_desktop", "0.1.1"), c.shown) << c.name;
  }
  EXPECT_EQ(running_version({}, "0.1.1"), "0.1.1");
}

}  // namespace
}  // namespace vqr::shell
