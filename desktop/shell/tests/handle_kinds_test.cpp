// The page holds handles of four kinds from two services that share one
// table: requests and bodies of the HTTP bridge, offers and downloaded
// packages of the updater. Every command that takes a handle is given one of
// every other kind, through the dispatcher as the page reaches it: each is
// refused as not found, and the right handles still work afterwards.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support.hpp"
#include "vqr/http/bridge.hpp"
#include "vqr/shell/dispatch.hpp"
#include "vqr/updater/updater.hpp"

namespace vqr::shell {
namespace {

namespace ut = vqr::updater::testing;
using nlohmann::json;

// The updater is given a sink, but these tests judge replies only, so events are thrown away.
class DroppedEvents final : public ipc::EventSink {
 public:
  void emit(std::uint64_t, json) override {}
};

// The defaults, not ok and a null value, are what call() returns when no reply came.
struct Outcome {
  bool ok = false;
  json value;
};

// Runs the HTTP service and the updater against two test servers, feed_ for the manifest and
// package and site_ for a plain body. Both services get the same table_, so a number issued by one
// also names an entry the other can look up, and only a check of the entry's kind can refuse it.
class HandleKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ut::make_installed_bundle(bundle_, "0.1.1");
    const auto package = ut::bundle_archive("0.2.0");
    // Signed as the release tool signs for this machine.
    utsname machine{};
    ::uname(&machine);
    // The text given with the package names the version and the machine reported by uname, for
    // example arch:x86_64, so the test is not tied to one architecture.
    const std::string signature =
        key_.sign(package, false,
                  std::string("timestamp:1\tfile:p.tar.gz\tversion:0.2.0\ttarget:linux\tarch:") +
                      machine.machine);
    // The handler keeps its own copy of the package because it runs after SetUp has returned and
    // its locals are gone. The manifest handler below copies for the same reason.
    feed_.on("/pkg", [body = std::string(package.begin(), package.end())](const ut::TestRequest&,
                                                                          ut::TestResponse& r) {
      r.body = body;
      r.content_type = "application/octet-stream";
    });
    // Offers 0.2.0 while the installed bundle and current_version say 0.1.1, so a check finds an
    // update and gives out a handle.
    const json manifest = {
        {"version", "0.2.0"}, {"url", feed_.origin() + "/pkg"}, {"signature", signature}};
    feed_.on("/latest.json",
             [manifest](const ut::TestRequest&, ut::TestResponse& r) { r.body = manifest.dump(); });
    site_.on("/body", [](const ut::TestRequest&, ut::TestResponse& r) {
      r.body = std::string(64 << 10, 'b');
      r.content_type = "text/plain";
    });

    updater::UpdaterSettings settings;
    settings.endpoints = {feed_.origin() + "/latest.json"};
    settings.pubkey = key_.pubkey();
    // The updater is handed the test server's CA file, and further down is allowed local
    // addresses, because its endpoint is a server run by this test.
    settings.ca_file = ut::TestServer::ca_file();
    settings.current_version = "0.1.1";
    settings.install_dir = bundle_;
    settings.bundle_id = ut::kTestBundleId;
    settings.allow_local_addresses = true;
    auto updater =
        updater::make_updater_service(settings, table_, std::make_shared<DroppedEvents>());
    // Stops SetUp before the result is dereferenced below; the same goes for the check on http.
    ASSERT_TRUE(updater) << updater.error().message;
    auto http = http::make_http_service(
        {{site_.origin()}, "vqr://localhost", "vqr-http-bridge/test", dir_.path() / "data"},
        table_);
    ASSERT_TRUE(http) << http.error();
    services_ = {std::shared_ptr<ipc::PluginService>(std::move(*http)), *updater,
                 make_resources_service(table_)};
    // Built last, since it takes the finished service list and a capability derived from it. The
    // host handler is null because these tests send plug-in commands only.
    dispatcher_ =
        std::make_unique<Dispatcher>(main_window_capability(services_), nullptr, services_);
  }

  // Waits for a reply that may come after dispatch has returned. The lambda shares ownership of
  // the promise, so a reply that arrives after the 60 second limit still has a valid place to go.
  Outcome call(const std::string& command, const json& args) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto future = promise->get_future();
    dispatcher_->dispatch({"main", true}, command, args.dump(),
                          ipc::ReplyHandle([promise](ipc::Reply r) { promise->set_value(r); }));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was never answered";
      return {};
    }
    const ipc::Reply reply = future.get();
    return {reply.ok, reply.value};
  }
  // Runs a command that must succeed and takes the new handle from its reply: the member `key`
  // when one is given, as for check and fetch_send, otherwise the whole value, as for fetch and
  // download. A value that is not an unsigned number becomes 0, which the test treats as no
  // handle.
  std::uint32_t handle(const std::string& command, const json& args, const char* key = nullptr) {
    const Outcome got = call(command, args);
    EXPECT_TRUE(got.ok) << command << ": " << got.value.dump();
    const json& rid = key ? got.value[key] : got.value;
    return rid.is_number_unsigned() ? rid.get<std::uint32_t>() : 0;
  }

  ut::MinisignKey key_;
  ut::TestServer feed_;
  ut::TestServer site_{false};
  ut::TempDir dir_;
  // Needs dir_ to be declared above it. Destruction runs the other way round, so the dispatcher
  // and the service list go before the table, the folder and the servers.
  std::filesystem::path bundle_ = dir_.path() / "vqr-desktop";
  std::shared_ptr<ipc::ResourceTable> table_ = std::make_shared<ipc::ResourceTable>();
  std::vector<std::shared_ptr<ipc::PluginService>> services_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// What the window may call is what the services' tables name, no more.
TEST_F(HandleKindsTest, TheCapabilityIsTheServicesTables) {
  const Capability cap = main_window_capability(services_);
  // Compared as a whole set, so a command added to or removed from one of the three services fails
  // this test until the list is changed too.
  const std::set<std::string, std::less<>> expected{"plugin:http|fetch",
                                                    "plugin:http|fetch_send",
                                                    "plugin:http|fetch_read_body",
                                                    "plugin:http|fetch_cancel",
                                                    "plugin:http|fetch_cancel_body",
                                                    "plugin:updater|check",
                                                    "plugin:updater|download",
                                                    "plugin:updater|install",
                                                    "plugin:updater|download_and_install",
                                                    "plugin:resources|close"};
  EXPECT_EQ(cap.commands, expected);
}

TEST_F(HandleKindsTest, EveryHandleCommandRefusesHandlesOfOtherKinds) {
  // The order matters: the download needs the offer's handle, so the offer comes first.
  const std::uint32_t offer = handle("plugin:updater|check", json::object(), "rid");
  const std::uint32_t bytes = handle("plugin:updater|download", {{"rid", offer}, {"onEvent", 1}});
  // Left unsent on purpose. The body below comes from a second request of its own, so this handle
  // is still a request when the refusals are tried.
  const std::uint32_t request =
      handle("plugin:http|fetch", {{"method", "GET"}, {"url", site_.origin() + "/body"}});
  const std::uint32_t body = handle(
      "plugin:http|fetch_send",
      {{"rid",
        handle("plugin:http|fetch", {{"method", "GET"}, {"url", site_.origin() + "/body"}})}},
      "rid");
  // A handle of 0 means a step above failed, and the cases below would then prove nothing.
  ASSERT_TRUE(offer && bytes && request && body);

  const std::string n = " not found";
  const auto req = [&](std::uint32_t rid) { return "request handle " + std::to_string(rid) + n; };
  const auto bod = [&](std::uint32_t rid) { return "body handle " + std::to_string(rid) + n; };
  // The updater words its refusals differently from the HTTP service: handle 5 gives "the update
  // handle 5 is not open" there and "request handle 5 not found" here.
  const auto upd = [](std::uint32_t rid) {
    return "the update handle " + std::to_string(rid) + " is not open";
  };
  const auto dl = [](std::uint32_t rid) {
    return "the download handle " + std::to_string(rid) + " is not open";
  };
  // Each command that takes one handle is tried with the three other kinds. The install command
  // takes two, so its rows spoil one at a time: first updateRid with a real download beside it,
  // then bytesRid with a real offer, and the text shows which of the two was refused.
  const struct {
    const char* command;
    json args;
    std::string text;
  } cases[] = {
      {"plugin:http|fetch_send", {{"rid", offer}}, req(offer)},
      {"plugin:http|fetch_send", {{"rid", bytes}}, req(bytes)},
      {"plugin:http|fetch_send", {{"rid", body}}, req(body)},
      {"plugin:http|fetch_cancel", {{"rid", offer}}, req(offer)},
      {"plugin:http|fetch_cancel", {{"rid", bytes}}, req(bytes)},
      {"plugin:http|fetch_cancel", {{"rid", body}}, req(body)},
      {"plugin:http|fetch_read_body", {{"rid", offer}}, bod(offer)},
      {"plugin:http|fetch_read_body", {{"rid", bytes}}, bod(bytes)},
      {"plugin:http|fetch_read_body", {{"rid", request}}, bod(request)},
      {"plugin:http|fetch_cancel_body", {{"rid", offer}}, bod(offer)},
      {"plugin:http|fetch_cancel_body", {{"rid", bytes}}, bod(bytes)},
      {"plugin:http|fetch_cancel_body", {{"rid", request}}, bod(request)},
      {"plugin:updater|download", {{"rid", bytes}, {"onEvent", 1}}, upd(bytes)},
      {"plugin:updater|download", {{"rid", request}, {"onEvent", 1}}, upd(request)},
      {"plugin:updater|download", {{"rid", body}, {"onEvent", 1}}, upd(body)},
      {"plugin:updater|download_and_install", {{"rid", bytes}, {"onEvent", 1}}, upd(bytes)},
      {"plugin:updater|download_and_install", {{"rid", request}, {"onEvent", 1}}, upd(request)},
      {"plugin:updater|download_and_install", {{"rid", body}, {"onEvent", 1}}, upd(body)},
      {"plugin:updater|install", {{"updateRid", bytes}, {"bytesRid", bytes}}, upd(bytes)},
      {"plugin:updater|install", {{"updateRid", request}, {"bytesRid", bytes}}, upd(request)},
      {"plugin:updater|install", {{"updateRid", body}, {"bytesRid", bytes}}, upd(body)},
      {"plugin:updater|install", {{"updateRid", offer}, {"bytesRid", offer}}, dl(offer)},
      {"plugin:updater|install", {{"updateRid", offer}, {"bytesRid", request}}, dl(request)},
      {"plugin:updater|install", {{"updateRid", offer}, {"bytesRid", body}}, dl(body)},
  };
  for (const auto& c : cases) {
    const Outcome got = call(c.command, c.args);
    EXPECT_FALSE(got.ok) << c.command << " " << c.args.dump();
    // The exact text matters as much as the failure: an error about a missing argument would also
    // be not ok, without showing that the kind was checked.
    EXPECT_EQ(got.value, c.text) << c.command << " " << c.args.dump();
  }

  // Nothing was consumed or broken by the refusals.
  const Outcome read = call("plugin:http|fetch_read_body", {{"rid", body}});
  EXPECT_TRUE(read.ok) << read.value.dump();
  // The request was never sent before, and fetch_cancel was only called with other handles, so it
  // must still reach the server and return its status.
  const Outcome head = call("plugin:http|fetch_send", {{"rid", request}});
  ASSERT_TRUE(head.ok) << head.value.dump();
  EXPECT_EQ(head.value["status"], 200);
  // The offer already served one download at the start and must allow another.
  EXPECT_TRUE(call("plugin:updater|download", {{"rid", offer}, {"onEvent", 1}}).ok);
  // One close command releases handles from both services, as they lie in the same table. The
  // request is not in the list because it was sent above.
  for (const std::uint32_t rid : {offer, bytes, body}) {
    EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid}}).ok) << rid;
  }
}

}  // namespace
}  // namespace vqr::shell
