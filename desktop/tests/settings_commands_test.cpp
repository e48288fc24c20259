// The settings file and the log-level commands.

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"
#include "vqr/desktop/sync_config.hpp"

namespace vqr::desktop::testing {
namespace {

using nlohmann::json;

// Covers the settings commands from the request down to the bytes on disk. A test typically sends
// a command through the HostFixture helpers and then compares the reply, the settings file and the
// shared log_level, since a successful sync_set_config changes the last two while
// sync_set_log_level changes only the level. Files are also planted or replaced by hand, to show
// what reading does with content the host did not write. ConfigPath checks the path rule alone,
// without a router.
class Settings : public HostFixture {
 protected:
  std::filesystem::path file() const { return config_path(*app_); }
};

TEST_F(Settings, FreshInstallationGetsTheDefaults) {
  EXPECT_EQ(ok("sync_get_config").dump(),
            R"({"logLevel":"info","syncEnabled":true,"syncFreqSec":30})");
  // Defaults are only reported; reading the settings must not create the file.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Settings, SetWritesTheExactFileAndGetReadsItBack) {
  // The key theme is not a known setting. It is accepted without an error but dropped, as the file
  // contents below show.
  EXPECT_TRUE(ok("sync_set_config", R"({"config":{"syncEnabled":false,"syncFreqSec":60,
                 "theme":"dark","logLevel":"debug"}})")
                  .is_null());
  // The file keeps the order syncEnabled, syncFreqSec, logLevel, with two-space indents and no
  // final newline. The reply to sync_get_config lists the same keys sorted.
  EXPECT_EQ(read_bytes(file()),
            "{\n  \"syncEnabled\": false,\n  \"syncFreqSec\": 60,\n  \"logLevel\": \"debug\"\n}");
  EXPECT_EQ(ok("sync_get_config").dump(),
            R"({"logLevel":"debug","syncEnabled":false,"syncFreqSec":60})");
  EXPECT_EQ(state_->log_level.load(), 3);

  // 18446744073709551615 is 2^64 - 1, the largest u64, and must survive without passing through a
  // double. The level is an unknown name with a quote and a newline, so it also tests escaping.
  ASSERT_TRUE(
      ok("sync_set_config",
         R"({"config":{"logLevel":"警告\"\n","syncFreqSec":18446744073709551615,"syncEnabled":true}})")
          .is_null());
  EXPECT_EQ(read_bytes(file()),
            "{\n  \"syncEnabled\": true,\n  \"syncFreqSec\": 18446744073709551615,\n"
            "  \"logLevel\": \"警告\\\"\\n\"\n}");
  // The unknown name is stored in the file as given, yet it sets the numeric level to 2, the same
  // as info.
  EXPECT_EQ(state_->log_level.load(), 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_->data_dir()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left behind";
}

TEST_F(Settings, RejectedConfigWritesNothingAndKeepsTheLevel) {
  const std::string before = "{\"kept\": true}";
  write_bytes(file(), before);
  // Level 1 differs both from the initial 0 and from the 2 that info in the rejected configs would
  // set, so a wrongly applied config would show.
  ASSERT_TRUE(ok("sync_set_log_level", R"({"level":"warn"})").is_null());
  // Where a config has two faults, the expected text fixes which one is reported: a wrong type in
  // syncEnabled comes before the missing syncFreqSec, and of two missing fields syncEnabled is
  // named first.
  const struct {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"syncEnabled":true,"syncFreqSec":"60","logLevel":"info"})",
       "invalid type: string \"60\", expected u64"},
      {R"({"syncEnabled":true,"syncFreqSec":-5,"logLevel":"info"})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"syncEnabled":true,"syncFreqSec":1.5,"logLevel":"info"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"syncEnabled":"yes","syncFreqSec":30,"logLevel":"info"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"syncEnabled":true,"syncFreqSec":30,"logLevel":null})",
       "invalid type: null, expected a string"},
      {R"({"syncEnabled":true,"syncFreqSec":30})", "missing field `logLevel`"},
      {R"({"logLevel":"info"})", "missing field `syncEnabled`"},
      {R"({"syncEnabled":1,"logLevel":"info"})", "invalid type: integer `1`, expected a boolean"},
      {R"("x")", "invalid type: string \"x\", expected struct SyncConfig"},
      {R"([true,30,"info"])", "invalid type: sequence, expected struct SyncConfig"},
  };
  for (const auto& c : cases) {
    // Faults inside config are reported without the "command ...: argument ..." prefix that the
    // router's own argument errors carry.
    EXPECT_EQ(err("sync_set_config", std::string(R"({"config":)") + c.config + "}"), c.message)
        << c.config;
  }
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_EQ(state_->log_level.load(), 1);
}

TEST_F(Settings, GetReturnsWhateverJsonTheFileHolds) {
  // Text that does not parse gives a successful null, not an error. That includes an empty file, a
  // leading byte order mark and 200 nested arrays. Valid JSON comes back as it is, even a bare 7,
  // with no check that it looks like settings.
  const struct {
    std::string bytes;
    json reply;
  } cases[] = {
      {"[1, 2]", json::array({1, 2})},
      {"{", nullptr},
      {"", nullptr},
      {"\xEF\xBB\xBF{}", nullptr},
      {R"({"b":{"z":1,"a":[true]},"a":"x"})", json::parse(R"({"a":"x","b":{"a":[true],"z":1}})")},
      {"  7  ", 7},
      {std::string(200, '[') + std::string(200, ']'), nullptr},
  };
  for (const auto& c : cases) {
    write_bytes(file(), c.bytes);
    EXPECT_EQ(ok("sync_get_config"), c.reply) << c.bytes.substr(0, 20);
  }
}

TEST_F(Settings, ReadAndWriteFailuresCarryTheSystemReason) {
  // Bytes that are not UTF-8 are an error, unlike malformed JSON, which is answered with null.
  write_bytes(file(), "{\"a\": \"\xff\"}");
  EXPECT_EQ(err("sync_get_config"), "stream did not contain valid UTF-8");

  std::filesystem::remove(file());
  // A directory in place of the file makes both reading and writing fail, whatever rights the test
  // runs with. The numbers 21 and 2 are the Linux errno values EISDIR and ENOENT.
  std::filesystem::create_directory(file());
  EXPECT_EQ(err("sync_get_config"), "Is a directory (os error 21)");
  const std::string valid = R"({"config":{"syncEnabled":true,"syncFreqSec":5,"logLevel":"error"}})";
  EXPECT_EQ(err("sync_set_config", valid), "Is a directory (os error 21)");

  std::filesystem::remove(file());
  // This remove works only on an empty directory, so the one standing in for the file has to go
  // first.
  std::filesystem::remove(app_->data_dir());
  EXPECT_EQ(err("sync_set_config", valid), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(app_->data_dir())) << "writing creates no directory";
  EXPECT_EQ(state_->log_level.load(), 0);
}

TEST_F(Settings, LogLevelNamesAreExactAndTheFileIsUntouched) {
  const std::pair<const char*, int> cases[] = {{"error", 0}, {"warn", 1},  {"info", 2},
                                               {"debug", 3}, {"trace", 2}, {"Warn", 2},
                                               {"WARN", 2},  {"", 2},      {"warn ", 2}};
  for (const auto& [name, number] : cases) {
    // No name maps to 9, so a command that stored nothing would be caught in every case.
    state_->log_level.store(9);
    EXPECT_TRUE(ok("sync_set_log_level", json{{"level", name}}.dump()).is_null());
    EXPECT_EQ(state_->log_level.load(), number) << name;
    EXPECT_EQ(level_to_num(name), number) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Settings, OverlappingReadsNeverSeeHalfAFile) {
  const std::string a = R"({"config":{"syncEnabled":true,"syncFreqSec":30,"logLevel":"info"}})";
  const std::string b = R"({"config":{"syncEnabled":false,"syncFreqSec":3600,"logLevel":"debug"}})";
  ASSERT_TRUE(ok("sync_set_config", a).is_null());
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 60; ++i) {
    // Each round adds a write and then a read, so even indexes in calls are writes and odd ones
    // reads. The loop below relies on that.
    calls.push_back(start("sync_set_config", i % 2 ? a : b));
    calls.push_back(start("sync_get_config", "{}"));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Reply reply = calls[i].get();
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    if (i % 2 == 1) {
      // A read that met a partly written file would fail to parse and reply null, so an object
      // proves the file was whole.
      EXPECT_TRUE(reply.value.is_object()) << reply.value.dump();
    }
  }
}

TEST(ConfigPath, FallsBackToTheBareNameWithoutADataDirectory) {
  // An empty data directory yields a relative path, which is resolved against the working
  // directory.
  EXPECT_EQ(config_path(FakeApp("", "")), std::filesystem::path("vqr_sync_config.json"));
  EXPECT_EQ(config_path(FakeApp("/d/example.qarvel.desktop", "")),
            std::filesystem::path("/d/example.qarvel.desktop/vqr_sync_config.json"));
}

}  // namespace
}  // namespace vqr::desktop::testing
