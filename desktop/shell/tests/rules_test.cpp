#include <gtest/gtest.h>

#include "vqr/shell/capability.hpp"
#include "vqr/shell/policy.hpp"

namespace vqr::shell {
namespace {

const MakerOrigins kOrigins{"https://api.m.example", "https://app.m.example",
                            "https://app.m.example:30333", "https://update.m.example"};

TEST(ConnectionPolicy, ListsTheDirectivesInOrder) {
  EXPECT_EQ(connection_policy(kOrigins),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; connect-src 'self' http://127.0.0.1:8080 http://localhost:8080 "
            "https://api.m.example https://app.m.example https://app.m.example:30333 "
            "https://update.m.example");
}

TEST(ConnectionPolicy, AllowListIsConnectSrcWithoutSelf) {
  EXPECT_EQ(http_allow_list(kOrigins),
            (std::vector<std::string>{"http://127.0.0.1:8080", "http://localhost:8080",
                                      "https://api.m.example", "https://app.m.example",
                                      "https://app.m.example:30333", "https://update.m.example"}));
}

TEST(Capability, DecidesByLabelContentAndName) {
  const Capability cap = main_window_capability();
  const struct {
    const char* label;
    bool local;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", true, "plugin:http|fetch", true},
      {"main", true, "plugin:http|fetch_send", true},
      {"main", true, "plugin:http|fetch_read_body", true},
      {"main", true, "plugin:http|fetch_cancel", true},
      {"main", true, "plugin:http|fetch_cancel_body", true},
      {"main", true, "plugin:updater|download_and_install", true},
      {"main", true, "plugin:resources|close", true},
      {"main", true, "plugin:app|version", true},
      {"main", true, "plugin:log|log", false},
      {"main", true, "plugin:shell|execute", false},
      {"main", true, "plugin:HTTP|fetch", false},
      {"main", true, "plugin:http|fetch ", false},
      {"main", true, "plugin:http|", false},
      {"main", false, "plugin:http|fetch", false},
      {"other", true, "plugin:http|fetch", false},
      {"Main", true, "plugin:http|fetch", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_allows(cap, c.label, c.local, c.command), c.allowed)
        << c.label << " " << c.local << " " << c.command;
  }
}

}  // namespace
}  // namespace vqr::shell
