// The install-id, journal and mirror commands against a real store file.

#include <gtest/gtest.h>

#include <regex>

#include "test_support.hpp"
#include "vqr/desktop/logging.hpp"

namespace vqr::desktop::testing {
namespace {

using nlohmann::json;

// Adds nothing to HostFixture, so each test starts with its own temporary directory and no open
// store until it calls init_store().
class Records : public HostFixture {};

TEST_F(Records, EveryCommandNeedsTheStore) {
  // The arguments are well formed for their commands, which leaves the unopened store as the only
  // ground for refusal. Empty row and id lists are refused too, although they would give the store
  // nothing to do.
  const std::pair<const char*, const char*> calls[] = {
      {"sync_install_id", "{}"},
      {"sync_log_append", R"({"userId":"u","event":"run","detail":{}})"},
      {"sync_log_list", R"({"userId":"u"})"},
      {"mirror_put_rows", R"({"userId":"u","rows":[]})"},
      {"mirror_delete_rows", R"({"userId":"u","ids":[]})"},
      {"mirror_list_rows", R"({"userId":"u"})"},
      {"mirror_put_page", R"({"userId":"u","key":"k","value":1})"},
      {"mirror_get_page", R"({"userId":"u","key":"k"})"},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(err(name, args), "sync 未初始化：先调 sync_init") << name;
  }
}

TEST_F(Records, ArgumentsThatCannotBeStoredAreRefusedByName) {
  init_store();
  // Each call has one bad argument, and the store is already open so it can't be the cause.
  // Several cases sit just past a limit: 0 and 1001 for "limit", 65 characters for an event name,
  // 201 for a page key. A bad second row or id refuses the whole list, though its first entry is
  // good.
  const std::pair<const char*, std::string> calls[] = {
      {"sync_log_append", R"({"userId":"u","event":"","detail":{}})"},
      {"sync_log_append", R"({"userId":"u","event":"Run now","detail":{}})"},
      {"sync_log_append",
       R"({"userId":"u","event":")" + std::string(65, 'a') + R"(","detail":{}})"},
      {"sync_log_append", R"({"userId":"u","event":"run","detail":[1]})"},
      {"sync_log_append", R"({"userId":"u","event":"run"})"},
      {"sync_log_list", R"({"userId":"u","limit":0})"},
      {"sync_log_list", R"({"userId":"u","limit":1001})"},
      {"sync_log_list", R"({"userId":"u","limit":"5"})"},
      {"mirror_put_rows", R"({"userId":"u","rows":{"id":"A"}})"},
      {"mirror_put_rows", R"({"userId":"u","rows":[{"id":"A"},{"id":7}]})"},
      {"mirror_put_rows", R"({"userId":"u","rows":[{"id":""}]})"},
      {"mirror_delete_rows", R"({"userId":"u","ids":["A",1]})"},
      {"mirror_put_page", R"({"userId":"u","key":"","value":1})"},
      {"mirror_put_page", R"({"userId":"u","key":")" + std::string(201, 'k') + R"(","value":1})"},
      {"mirror_get_page", R"({"userId":"u","key":5})"},
  };
  for (const auto& [name, args] : calls) {
    const std::string text = err(name, args);
    // rfind with position 0 matches only at the start, so the message must open with the command's
    // name. The argument's own name and the explanation after it are left unchecked.
    EXPECT_EQ(text.rfind("command `" + std::string(name) + "`: argument `", 0), 0u)
        << args << " -> " << text;
  }
  // 200 characters of Chinese text are a key, though they are 600 bytes.
  std::string key;
  for (int i = 0; i < 200; ++i) key += "页";
  EXPECT_TRUE(
      ok("mirror_put_page", json{{"userId", "u"}, {"key", key}, {"value", 1}}.dump()).is_null());
  // None of the refused sync_log_append calls above may have left an entry behind for this user.
  EXPECT_TRUE(ok("sync_log_list", R"({"userId":"u"})").empty());
}

TEST_F(Records, TheJournalListsNewestFirstAndLogsEachRun) {
  const std::filesystem::path log_dir = dir_.path() / "logs";
  // Logging has to be installed before the runs are appended, because the end of this test reads
  // their lines back from the file.
  ASSERT_TRUE(install_logging(log_dir));
  init_store();
  std::vector<std::int64_t> ids;
  // Sixty entries exceed the default page of 50, and the counter stored as "committed" shows which
  // entry came back: the newest holds 59.
  for (int i = 0; i < 60; ++i) {
    // The log line is derived from this detail: two array elements become "conflicts 2", one
    // becomes "failures 1", and 12.6 is rounded to "elapsed 13 ms". The line break in the reason
    // is there for the last check.
    const json detail = {{"committed", i},
                         {"conflicts", json::array({1, 2})},
                         {"failures", json::array({{{"class", "refused"}, {"reason", "x\ny"}}})},
                         {"elapsedMs", 12.6}};
    ids.push_back(
        ok("sync_log_append", json{{"userId", "u"}, {"event", "run"}, {"detail", detail}}.dump())
            .get<std::int64_t>());
  }
  // A second user with a different event serves two checks: journals are kept apart by user, and
  // this event stays out of the log file.
  ok("sync_log_append",
     json{{"userId", "v"}, {"event", "conflict_choice"}, {"detail", {{"local", true}}}}.dump());

  const json listed = ok("sync_log_list", R"({"userId":"u"})");
  ASSERT_EQ(listed.size(), 50u) << "50 when no limit is given";
  EXPECT_EQ(listed[0]["id"], ids.back());
  EXPECT_EQ(listed[0]["event"], "run");
  EXPECT_EQ(listed[0]["detail"]["committed"], 59);
  EXPECT_TRUE(listed[0]["ts"].is_number_integer());
  EXPECT_EQ(ok("sync_log_list", R"({"userId":"u","limit":1000})").size(), 60u);
  // An explicit null limit counts as no limit given, unlike the string "5", which is refused as an
  // argument.
  EXPECT_EQ(ok("sync_log_list", R"({"userId":"u","limit":null})").size(), 50u);
  const json other = ok("sync_log_list", R"({"userId":"v","limit":5})");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["detail"], (json{{"local", true}}));

  const std::string log = read_bytes(log_dir / log_file_name());
  EXPECT_NE(
      log.find("sync run of user \"u\": committed 59, conflicts 2, failures 1, elapsed 13 ms"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("conflict_choice"), std::string::npos) << "only runs are logged";
  // The failure's reason must not reach the log with its raw line break, which would split one
  // entry over two lines.
  EXPECT_EQ(log.find("x\ny"), std::string::npos) << log;
}

TEST_F(Records, TheInstallIdIsTheFilesOwn) {
  init_store();
  const json id = ok("sync_install_id");
  ASSERT_TRUE(id.is_string());
  EXPECT_TRUE(std::regex_match(id.get<std::string>(), std::regex("[0-9a-f]{32}"))) << id;
  // A repeated call returns the same id, and "null" is accepted in place of an empty argument
  // object.
  EXPECT_EQ(ok("sync_install_id", "null"), id);
}

TEST_F(Records, TheMirrorRoundTripsRowsAndPages) {
  init_store();
  // B is stored before A, with a numeric version and a password. The listing below returns A
  // first, B's version as the string "1002", and no password field.
  const json rows = json::array({{{"id", "B"}, {"version", 1002}, {"cloudPlatformPassword", "pw"}},
                                 {{"id", "A"}, {"version", "1001"}}});
  EXPECT_EQ(ok("mirror_put_rows", json{{"userId", "u"}, {"rows", rows}}.dump()), 2);
  EXPECT_EQ(ok("mirror_put_rows", json{{"userId", "u"}, {"rows", json::array()}}.dump()), 0);
  const json listed = ok("mirror_list_rows", R"({"userId":"u"})");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["row"], (json{{"id", "A"}, {"version", "1001"}}));
  EXPECT_EQ(listed[1]["row"], (json{{"id", "B"}, {"version", "1002"}}));
  EXPECT_TRUE(listed[1]["syncedAt"].is_number_integer());
  EXPECT_EQ(ok("mirror_list_rows", R"({"userId":"v"})"), json::array());
  // Deletion is confined to the named user: "A" exists only under u, so v removes nothing. In the
  // next call "A" counts and the unknown "Z" is passed over without an error, giving 1 and leaving
  // B.
  EXPECT_EQ(ok("mirror_delete_rows", R"({"userId":"v","ids":["A"]})"), 0);
  EXPECT_EQ(ok("mirror_delete_rows", R"({"userId":"u","ids":["A","Z"]})"), 1);
  EXPECT_EQ(ok("mirror_list_rows", R"({"userId":"u"})").size(), 1u);

  // A page that was never stored is answered with null, not with an error.
  EXPECT_TRUE(ok("mirror_get_page", R"({"userId":"u","key":"agencies"})").is_null());
  const json page = {{"companies", json::array({{{"scopeId", "S1"}}})}};
  EXPECT_TRUE(
      ok("mirror_put_page", json{{"userId", "u"}, {"key", "agencies"}, {"value", page}}.dump())
          .is_null());
  const json got = ok("mirror_get_page", R"({"userId":"u","key":"agencies"})");
  EXPECT_EQ(got["value"], page);
  EXPECT_TRUE(got["syncedAt"].is_number_integer());
  EXPECT_TRUE(ok("mirror_get_page", R"({"userId":"v","key":"agencies"})").is_null());
}

TEST_F(Records, APageLargerThanFourMebibytesIsRefusedAndTheOldOneKept) {
  init_store();
  ok("mirror_put_page", R"({"userId":"u","key":"big","value":"old"})");
  const std::string big(4 * 1024 * 1024, 'x');  // with its quotes, two bytes over
  EXPECT_EQ(err("mirror_put_page", json{{"userId", "u"}, {"key", "big"}, {"value", big}}.dump()),
            "此页数据过大（4194306 字节，上限 4 MiB），未保存到本机副本");
  // The refused write must leave the earlier value under the same key untouched.
  EXPECT_EQ(ok("mirror_get_page", R"({"userId":"u","key":"big"})")["value"], "old");
  // 4194302 characters plus two quotes make exactly 4194304 bytes, so the limit applies to the
  // serialized value and is itself still allowed.
  const std::string fits(4 * 1024 * 1024 - 2, 'x');
  EXPECT_TRUE(ok("mirror_put_page", json{{"userId", "u"}, {"key", "big"}, {"value", fits}}.dump())
                  .is_null());
}

}  // namespace
}  // namespace vqr::desktop::testing
