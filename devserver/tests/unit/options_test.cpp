/*
 * Checks how command-line words become an options struct and where the data file goes by default.
 * parse_options gets the words without the program name and returns either the filled struct or a
 * failure, while default_db_path works from environment variables.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

namespace vqr::devserver {
namespace {

TEST(Options, DefaultsAndEveryOption) {
  auto none = parse_options({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->port, 8080);
  EXPECT_EQ(none->demo_user, "demo");
  EXPECT_EQ(none->demo_password, "demo1234");
  // This flag tells a password typed by the user from the built-in default.
  EXPECT_FALSE(none->demo_password_given);
  EXPECT_FALSE(none->test_admin);

  // Values may follow as the next word or after "="; only the first "=" splits, so
  // "--demo-password=a=b" gives "a=b". The seed is the largest unsigned 64-bit number.
  auto all = parse_options({"--port", "0", "--db=/tmp/x.sqlite3", "--seed", "18446744073709551615",
                            "--demo-user", "坐席01", "--demo-password=a=b", "--test-admin"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->port, 0);
  EXPECT_EQ(all->db_path, "/tmp/x.sqlite3");
  EXPECT_EQ(all->seed, 18446744073709551615ULL);
  EXPECT_EQ(all->demo_user, "坐席01");
  EXPECT_EQ(all->demo_password, "a=b");
  EXPECT_TRUE(all->demo_password_given);
  EXPECT_TRUE(all->test_admin);
}

TEST(Options, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {"--port"},           {"--port", "65536"},  {"--port", "-1"}, {"--port", "80x"},
      {"--seed", "-3"},     {"--seed", "1.5"},    {"--db", ""},     {"--demo-user", ""},
      {"--demo-password="}, {"--test-admin=yes"}, {"--verbose"},    {"8080"},
  };
  for (const auto& args : bad) {
    auto r = parse_options(args);
    EXPECT_FALSE(r) << args[0];
  }
}

TEST(Options, DefaultDataFileFollowsXdgDataHome) {
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(default_db_path(), "/tmp/xdg-data/qarvel-devserver/devserver.sqlite3");
  // A relative XDG_DATA_HOME is ignored, so the path falls back to .local/share under HOME.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/agent", 1);
  EXPECT_EQ(default_db_path(), "/home/agent/.local/share/qarvel-devserver/devserver.sqlite3");
}

}  // namespace
}  // namespace vqr::devserver
