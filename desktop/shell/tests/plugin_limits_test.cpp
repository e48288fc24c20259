// What a page can make the plug-ins hold: requests on the wire, bodies it
// never reads, threads. Against real loopback servers.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vqr/http/bridge.hpp"
#include "vqr/test/loopback_server.hpp"
#include "vqr/updater/updater.hpp"

namespace vqr::shell {
namespace {

namespace ut = vqr::updater::testing;
using nlohmann::json;
using namespace std::chrono_literals;

struct Outcome {
  bool ok = false;
  json value;
};

// Answers a call later; wait() gives the reply once it has come.
class Pending {
 public:
  ipc::ReplyHandle handle() {
    return ipc::ReplyHandle([promise = promise_](ipc::Reply r) { promise->set_value(r); });
  }
  bool answered_within(std::chrono::milliseconds limit) {
    return future_.wait_for(limit) == std::future_status::ready;
  }
  Outcome wait() {
    if (!answered_within(30s)) return {false, "never answered"};
    const ipc::Reply r = future_.get();
    return {r.ok, r.value};
  }

 private:
  std::shared_ptr<std::promise<ipc::Reply>> promise_ = std::make_shared<std::promise<ipc::Reply>>();
  std::future<ipc::Reply> future_ = promise_->get_future();
};

// /hold answers once released and counts how many wait at once; /flood
// sends far more than the bridge buffers and notes when the reader has gone;
// /small is a short body.
class Site {
 public:
  ~Site() { release(); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_holding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return holding_ >= n; });
  }
  int holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  int most_held() {
    std::lock_guard lock(mu_);
    return most_held_;
  }
  bool wait_reader_gone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reader_gone_; });
  }
  std::string origin() const { return server_.origin(); }

 private:
  void routes(httplib::Server& s) {
    s.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      most_held_ = std::max(most_held_, ++holding_);
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return released_; });
      --holding_;
      res.set_content("held", "text/plain");
    });
    s.Get("/flood", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         const std::string piece(64 << 10, 'f');
                                         for (int i = 0; i < 1024; ++i) {
                                           if (!sink.write(piece.data(), piece.size())) {
                                             std::lock_guard lock(mu_);
                                             reader_gone_ = true;
                                             cv_.notify_all();
                                             return false;
                                           }
                                         }
                                         sink.done();
                                         return true;
                                       });
    });
    s.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("small", "text/plain");
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool reader_gone_ = false;
  int holding_ = 0;
  int most_held_ = 0;
  vqr::test::LoopbackServer server_{[this](httplib::Server& s) { routes(s); }};
};

class BridgeLimitsTest : public ::testing::Test {
 protected:
  void make(std::size_t max_running, std::chrono::milliseconds unread_limit) {
    http::BridgeSettings settings{
        {site_.origin()}, "vqr://localhost", "vqr-http-bridge/test", dir_.path() / "data"};
    settings.max_running = max_running;
    settings.unread_body_limit = unread_limit;
    auto made = http::make_http_service(std::move(settings), table_);
    ASSERT_TRUE(made) << made.error();
    service_ = std::move(*made);
  }
  void call(const std::string& command, const json& args, Pending& pending) {
    ipc::ReplyHandle reply = pending.handle();
    ASSERT_TRUE(service_->handle(command, args.dump(), {"main", true}, reply)) << command;
  }
  Outcome call(const std::string& command, const json& args) {
    Pending pending;
    call(command, args, pending);
    return pending.wait();
  }
  std::uint32_t request(const std::string& path) {
    const Outcome got = call("fetch", {{"method", "GET"}, {"url", site_.origin() + path}});
    EXPECT_TRUE(got.ok) << got.value.dump();
    return got.ok ? got.value.get<std::uint32_t>() : 0;
  }

  Site site_;
  ut::TempDir dir_;
  std::shared_ptr<ipc::ResourceTable> table_ = std::make_shared<ipc::ResourceTable>();
  std::unique_ptr<ipc::PluginService> service_;
};

TEST_F(BridgeLimitsTest, RequestsBeyondTheLimitWaitTheirTurn) {
  make(2, 60s);
  std::vector<Pending> heads(5);
  for (auto& head : heads) call("fetch_send", {{"rid", request("/hold")}}, head);
  ASSERT_TRUE(site_.wait_holding(2));
  // The others wait in the bridge, not at the server, and nobody is refused.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(site_.holding(), 2);
  for (auto& head : heads) EXPECT_FALSE(head.answered_within(0ms));
  site_.release();
  for (auto& head : heads) {
    const Outcome got = head.wait();
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(got.value["status"], 200);
  }
  EXPECT_EQ(site_.most_held(), 2);
}

TEST_F(BridgeLimitsTest, ABodyNobodyReadsIsDroppedWithItsConnection) {
  make(1, 300ms);
  // Larger than the bridge buffers: its transfer waits for a reader, holding
  // the connection and the only place on the wire.
  const Outcome flood = call("fetch_send", {{"rid", request("/flood")}});
  ASSERT_TRUE(flood.ok) << flood.value.dump();
  const std::uint32_t flood_body = flood.value["rid"];
  // Waits for that place, which the unread body gives up.
  const Outcome small = call("fetch_send", {{"rid", request("/small")}});
  ASSERT_TRUE(small.ok) << small.value.dump();
  EXPECT_TRUE(site_.wait_reader_gone());
  EXPECT_EQ(call("fetch_read_body", {{"rid", flood_body}}).value,
            "body dropped: it was not read for 300 ms");

  // A short body is held whole; unread past the limit, it goes when the page
  // starts its next request.
  const std::uint32_t small_body = small.value["rid"];
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(call("fetch_send", {{"rid", request("/small")}}).ok);
  const Outcome late = call("fetch_read_body", {{"rid", small_body}});
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.value, "body dropped: it was not read for 300 ms");
}

// Without threads to be had, each plug-in answers the call with an error and
// the process goes on. Run as an ordinary account whose process limit leaves
// room for no thread.
TEST(PluginThreads, AFailedThreadStartIsAnError) {
  // A crash also reads as -1 below, so the account is asked for first.
  if (ut::as_ordinary_user({}, [] { return 0; }) != 0)
    GTEST_SKIP() << "no ordinary account to run as";
  const ut::TempDir dir;
  const ut::MinisignKey key;
  const auto bundle = dir.path() / "vqr-desktop";
  ut::make_installed_bundle(bundle, "0.1.1");
  const int status = ut::as_ordinary_user({dir.path()}, [&] {
    auto table = std::make_shared<ipc::ResourceTable>();
    auto http = http::make_http_service(
        {{"http://127.0.0.1:9"}, "vqr://localhost", "vqr-http-bridge/test", dir.path() / "data"},
        table);
    updater::UpdaterSettings settings;
    settings.endpoints = {"https://127.0.0.1:9/latest.json"};
    settings.pubkey = key.pubkey();
    settings.current_version = "0.1.1";
    settings.install_dir = bundle;
    settings.bundle_id = ut::kTestBundleId;
    settings.allow_local_addresses = true;
    auto updater = updater::make_updater_service(settings, table, nullptr);
    if (!http || !updater) return 10;
    std::optional<ipc::Reply> fetched, sent, checked;
    ipc::ReplyHandle fetch([&](ipc::Reply r) { fetched = std::move(r); });
    (*http)->handle("fetch", R"({"url":"http://127.0.0.1:9/x"})", {"main", true}, fetch);
    if (!fetched || !fetched->ok) return 11;

    const rlimit none{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 12;
    ipc::ReplyHandle send([&](ipc::Reply r) { sent = std::move(r); });
    (*http)->handle("fetch_send", json{{"rid", fetched->value}}.dump(), {"main", true}, send);
    ipc::ReplyHandle check([&](ipc::Reply r) { checked = std::move(r); });
    (*updater)->handle("check", "{}", {"main", true}, check);
    if (!sent || sent->ok ||
        !sent->value.get<std::string>().starts_with("cannot start the request: "))
      return 13;
    if (!checked || checked->ok ||
        !checked->value.get<std::string>().starts_with("the updater cannot start the command: "))
      return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vqr::shell
