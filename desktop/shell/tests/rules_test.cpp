/*
 * Pins down the rules that decide what the shell's page may reach: the text of the content policy,
 * the HTTP allow list and the commands granted to the main window. The policy tests share one
 * constant set of development addresses; those about a release build change a copy of it and check
 * policy and allow list together, since page and bridge must agree. The capability test builds its
 * grant from stub services that carry only names, then puts one call per table row to it.
 */
#include <gtest/gtest.h>

#include "vqr/shell/capability.hpp"
#include "vqr/shell/policy.hpp"

namespace vqr::shell {
namespace {

// The closing `true` is dev_server, so this is the development setup; a test that needs a release
// build copies it and clears that flag.
const MakerOrigins kOrigins{"https://api.m.example", "https://app.m.example",
                            "https://app.m.example:30333", "https://update.m.example", true};

// The whole string is compared, so the order of directives and addresses, the separators and the
// missing semicolon at the end are all part of the rule.
TEST(ConnectionPolicy, ListsTheDirectivesInOrder) {
  EXPECT_EQ(connection_policy(kOrigins),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
            "connect-src 'self' http://127.0.0.1:8080 http://localhost:8080 "
            "https://api.m.example https://app.m.example https://app.m.example:30333 "
            "https://update.m.example; object-src 'none'; base-uri 'none'; form-action 'none'");
}

// A release build (VQR_DEV_ORIGINS off) neither loads from nor sends to the
// development server, in the page or through the bridge.
TEST(ConnectionPolicy, DevelopmentServerOnlyInDevelopmentBuilds) {
  const std::vector<std::string> maker = {"https://api.m.example", "https://app.m.example",
                                          "https://app.m.example:30333",
                                          "https://update.m.example"};
  MakerOrigins release = kOrigins;
  release.dev_server = false;
  EXPECT_EQ(http_allow_list(release), maker);
  EXPECT_EQ(connection_policy(release).find("8080"), std::string::npos);
  // With the first maker address directly after 'self', no other source can have slipped in at the
  // front of connect-src, which the missing "8080" alone would not show.
  EXPECT_NE(connection_policy(release).find("connect-src 'self' https://api.m.example "),
            std::string::npos);

  // Vector equality depends on order: the two development addresses must come before the four of
  // the maker, as they do in connect-src.
  std::vector<std::string> dev = {"http://127.0.0.1:8080", "http://localhost:8080"};
  dev.insert(dev.end(), maker.begin(), maker.end());
  EXPECT_EQ(http_allow_list(kOrigins), dev);
}

// An installation pointed at its own server reaches that server and the
// update host, in the page and through the bridge, and no maker server.
TEST(ConnectionPolicy, FollowsTheServerTheMachineNames) {
  MakerOrigins release = kOrigins;
  release.dev_server = false;
  const MakerOrigins configured = with_api_origin(release, "https://inspect.corp.example:8443");
  EXPECT_EQ(
      http_allow_list(configured),
      (std::vector<std::string>{"https://inspect.corp.example:8443", "https://update.m.example"}));
  const std::string policy = connection_policy(configured);
  // The searched text runs on to the closing "; ", so it fails if any address follows the update
  // host.
  EXPECT_NE(policy.find("connect-src 'self' https://inspect.corp.example:8443 "
                        "https://update.m.example; "),
            std::string::npos)
      << policy;
  EXPECT_EQ(policy.find("app.m.example"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("api.m.example"), std::string::npos) << policy;
}

// A service that only names its table.
class TableOnly final : public ipc::PluginService {
 public:
  TableOnly(std::string name, std::vector<std::string> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  // The view points into name_, so it holds only while the service lives; the shared pointers in
  // the test's vector see to that.
  std::string_view name() const override { return name_; }
  std::vector<std::string> commands() const override { return commands_; }
  bool handle(std::string_view, std::string, const ipc::CallOrigin&, ipc::ReplyHandle&) override {
    return false;
  }

 private:
  std::string name_;
  std::vector<std::string> commands_;
};

TEST(Capability, GrantsWhatTheServicesTablesNameByLabelContentAndName) {
  const std::vector<std::shared_ptr<ipc::PluginService>> services{
      std::make_shared<TableOnly>(
          "http", std::vector<std::string>{"fetch", "fetch_send", "fetch_read_body", "fetch_cancel",
                                           "fetch_cancel_body"}),
      std::make_shared<TableOnly>("updater", std::vector<std::string>{"download_and_install"}),
      std::make_shared<TableOnly>("resources", std::vector<std::string>{"close"}),
      std::make_shared<TableOnly>("app", std::vector<std::string>{"version"})};
  const Capability cap = main_window_capability(services);
  // Five http commands and one each from updater, resources and app make 8, so nothing is granted
  // beyond the tables.
  EXPECT_EQ(cap.commands.size(), 8u);
  // The refused rows start from calls close to granted ones: a service not in the list, a command
  // its service does not name, a change of case, a trailing space, an empty command, content that
  // is not local, and a wrong window label.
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
      {"main", true, "plugin:updater|check", false},
      {"main", true, "plugin:app|name", false},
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
