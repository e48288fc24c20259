/*
 * Drives the HTTP bridge the way its host does, by command name, JSON arguments and a reply
 * handle, against real sockets on loopback. `fetch` admits a request and gives a handle,
 * `fetch_send` turns it into the response head with a second handle for the body, and
 * `fetch_read_body` is repeated until a piece carries the end flag. The fixture holds one site,
 * one data folder and one resource table, so a test can replace the service in between and see
 * what outlives it. The time-out and start tests build services of their own, as they need other
 * allow-lists and folders. Peers that stall hold their answers back until released or until a
 * limit passes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base64.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/http/bridge.hpp"
#include "vqr/test/loopback_server.hpp"
#include "vqr/test/slow_peer.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The cast matters: `tolower` is undefined for a negative `char`, which a header byte above 127
// would be where `char` is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The routes the tests need, served on a loopback port.
class TestSite {
 public:
  // Runs before the members go, so handlers parked in `/slow` and `/stall` wake at once and the
  // server's stop need not sit out their 5 s waits.
  ~TestSite() { release(); }
  // One way: nothing sets the flag back, so after this `/slow` ends its stream and `/stall`
  // answers without waiting for the rest of the test.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    release_.notify_all();
  }
  // 716800 bytes in a pattern that repeats after 251: index 35 gives 245, index 36 gives 252 % 251
  // = 1. As 251 is prime and no power of two is a multiple of it, two swapped pieces of, say,
  // 16384 bytes would not look alike, so a comparison catches wrong order as well as loss.
  static std::string big_body() {
    std::string s(700 * 1024, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 % 251);
    return s;
  }
  std::string origin() const { return server_.origin(); }
  int port() const { return server_.port(); }

  // Set by the `/hello` handler before its response goes out; the tests read them once the head of
  // that response has arrived.
  std::string last_user_agent, last_origin;
  // Read when `/away` is requested, so a test sets it before sending.
  std::string away_target;

 private:
  // Handed to the constructor of `server_`, so the handlers may use the members declared above it:
  // those exist before the server starts and outlast it.
  void routes(httplib::Server& server) {
    // 201 rather than the library's default 200, so that a status and text made up by the bridge
    // would not match.
    server.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      last_user_agent = req.get_header_value("User-Agent");
      last_origin = req.get_header_value("Origin");
      res.status = 201;
      res.set_header("X-Reply", "yes");
      res.set_content(big_body(), "application/octet-stream");
    });
    // Puts what the server really received into one line, so a single comparison checks method,
    // content type, user agent and body. A header that was not sent leaves its place empty, giving
    // two spaces in a row.
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " +
                          req.get_header_value("User-Agent") + " " + req.body,
                      "text/plain");
    });
    // An hour of life is enough for the cookie to be still valid after the service has been
    // replaced.
    server.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=abc123; Path=/; Max-Age=3600");
      res.set_content("ok", "text/plain");
    });
    server.Get("/cookie", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    // The target is relative, so the bridge has to resolve it against the current URL before it
    // can check the scope and report where it landed.
    server.Get("/hop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/final", 302);
    });
    server.Get("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("landed", "text/plain");
    });
    server.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(away_target, 302);
    });
    // Chunked, so no length is declared: the head and one byte go out, then the body stays open.
    // This is the case in which a bridge waiting for the whole body would hold back the head.
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        std::unique_lock lock(mu_);
        // The predicate is tested first, so a release that came earlier is not missed. After 5 s
        // the stream ends anyway, which keeps a failed test from hanging the server.
        release_.wait_for(lock, 5s, [this] { return released_; });
        sink.done();
        return true;
      });
    });
    // Sends nothing at all before the release, not even the status, so a request here is still
    // waiting for its head when a test cancels it.
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      release_.wait_for(lock, 5s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
  }

  std::mutex mu_;
  std::condition_variable release_;
  bool released_ = false;
  // Last: it stops, after the destructor released the waiting handlers,
  // before what they read goes.
  vqr::test::LoopbackServer server_{[this](httplib::Server& s) { routes(s); }};
};

// Each test gets a fresh site, folder, table and service. The only origin on the allow-list is
// that of the site, so another port on the same address is already out of scope.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // The service goes first, while the site, the folder and the table it was given still exist.
  void TearDown() override { service_.reset(); }
  // Serves as set-up and, in the cookie test, as a restart. The old service is gone before the new
  // one is made, so two of them do not share the data folder; the folder and the resource table
  // stay.
  void start() {
    service_.reset();
    auto made = make_http_service(
        {{server_.origin()}, "vqr://localhost", "vqr-http-bridge/test", dir_ / "data"}, resources_);
    ASSERT_TRUE(made.has_value()) << made.error();
    service_ = std::move(*made);
  }

  // Turns the asynchronous reply into a blocking call. The callback shares ownership of the
  // promise because the answer may come from a transfer thread. `handle` returning true says only
  // that the command is known; whether it succeeded is in `ok` of the reply.
  ipc::Reply call(const std::string& cmd, const json& args) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto future = promise->get_future();
    ipc::ReplyHandle reply([promise](ipc::Reply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(service_->handle(cmd, args.dump(), {"main", true}, reply));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << cmd;
    return future.get();
  }
  // The check does not end the test: on an unexpected failure the error value is returned and the
  // message shows the command with it.
  json ok(const std::string& cmd, const json& args) {
    auto r = call(cmd, args);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  // Gives the bare text of an error, or the dumped JSON when the value is no string, so that a
  // mismatch is readable instead of throwing.
  std::string err(const std::string& cmd, const json& args) {
    auto r = call(cmd, args);
    EXPECT_FALSE(r.ok) << cmd << ": " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }
  // Reads a body handle to its end, checking the flag byte of every piece.
  std::string read_all(std::uint32_t rid, int* pieces = nullptr) {
    // A piece is body bytes followed by one flag byte: 0 for more to come, 1 for the end. A body
    // "x" thus reads as "x\0" and then "\1". The end piece is taken to hold no body bytes, so
    // anything in it is not added and would show as a missing tail; `pieces` counts the ones
    // before it.
    std::string body;
    for (int n = 0;; ++n) {
      auto piece = base64_decode(ok("fetch_read_body", {{"rid", rid}}).get<std::string>());
      EXPECT_TRUE(piece && !piece->empty());
      // Without a flag byte there is nothing to take off, and `back()` on an empty string is
      // undefined.
      if (!piece || piece->empty()) return body;
      const char flag = piece->back();
      piece->pop_back();
      if (flag == 1) {
        if (pieces) *pieces = n;
        return body;
      }
      EXPECT_EQ(flag, 0);
      body += *piece;
    }
  }
  // The two-step way. The request handle is used up here; `rid` in the returned head is a
  // different one, for the body.
  json send(const json& request) {
    const auto rid = ok("fetch", request);
    return ok("fetch_send", {{"rid", rid}});
  }

  // Order matters: members go in reverse, so the service is destroyed before the table, the folder
  // and the site. `dir_` is initialised from `tmp_` and has to follow it.
  TestSite server_;
  vqr::test::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<ipc::ResourceTable> resources_ = std::make_shared<ipc::ResourceTable>();
  std::unique_ptr<ipc::PluginService> service_;
};

// The plain path from request to last piece, including the user agent and origin that `start()`
// configured.
TEST_F(BridgeTest, GetGivesStatusHeadersAndTheWholeBodyInPieces) {
  const json head = send({{"method", "GET"}, {"url", server_.origin() + "/hello"}});
  EXPECT_EQ(head["status"], 201);
  EXPECT_EQ(head["statusText"], "Created");
  EXPECT_EQ(head["url"], server_.origin() + "/hello");
  EXPECT_NE(
      std::find(head["headers"].begin(), head["headers"].end(), json::array({"X-Reply", "yes"})),
      head["headers"].end());
  int pieces = 0;
  const std::uint32_t body_rid = head["rid"];
  EXPECT_EQ(read_all(body_rid, &pieces), TestSite::big_body());
  // 700 KiB handed out in a single piece would pass the comparison above, but would mean the body
  // is not streamed.
  EXPECT_GE(pieces, 2);
  EXPECT_EQ(server_.last_user_agent, "vqr-http-bridge/test");
  EXPECT_EQ(server_.last_origin, "vqr://localhost");
  // Giving out the end piece also removes the handle, so the page need not close a body it has
  // read to its end.
  EXPECT_EQ(err("fetch_read_body", {{"rid", body_rid}}),
            "body handle " + std::to_string(body_rid) + " not found");
}

// Asked for, a body whose declared length is small comes with the head and
// leaves no handle; a large or undeclared body is streamed as before, and a
// stream's head is not held back for it. The same in one command.
TEST_F(BridgeTest, ASmallBodyComesWithTheHeadWhenAsked) {
  struct Case {
    std::string what;
    json request;
    std::optional<std::string> inline_body;  // nullopt: streamed
    std::string url;
  };
  const std::string echo = server_.origin() + "/echo";
  // The small POST names no content type, so the expected line holds the default libcurl adds to
  // form data. `url` is where the response came from, which after the redirect is `/final` and not
  // the address asked for.
  const std::vector<Case> cases = {
      {"small POST",
       {{"method", "POST"}, {"url", echo}, {"data", base64_encode("hi")}},
       "POST application/x-www-form-urlencoded vqr-http-bridge/test hi",
       echo},
      {"after a redirect",
       {{"method", "GET"}, {"url", server_.origin() + "/hop"}},
       "landed",
       server_.origin() + "/final"},
      {"data url", {{"method", "GET"}, {"url", "data:,abc"}}, "abc", "data:,abc"},
      {"large body",
       {{"method", "GET"}, {"url", server_.origin() + "/hello"}},
       std::nullopt,
       server_.origin() + "/hello"},
  };
  for (const auto& c : cases) {
    // Both ways have to give the same head, so a difference between the one-step and the two-step
    // command fails here with the case named.
    for (const bool at_once : {false, true}) {
      json request = c.request;
      request["inlineBody"] = true;
      // Sent at once, the fetch itself answers as fetch_send would have.
      if (at_once) request["send"] = true;
      const json head = at_once ? ok("fetch", request) : send(request);
      const std::string what = c.what + (at_once ? " (sent at once)" : "");
      EXPECT_EQ(head["url"], c.url) << what;
      if (c.inline_body) {
        // 0 stands for "no handle": the whole body is in the head and there is nothing to read or
        // cancel.
        EXPECT_EQ(head["rid"], 0) << what;
        EXPECT_EQ(base64_decode(head["body"].get<std::string>()), c.inline_body) << what;
      } else {
        EXPECT_FALSE(head.contains("body")) << what;
        EXPECT_EQ(read_all(head["rid"]), TestSite::big_body()) << what;
      }
    }
  }
  const std::string other =
      "http://127.0.0.1:" + std::to_string(server_.port() == 1 ? 2 : 1) + "/x";
  EXPECT_EQ(err("fetch", {{"method", "GET"}, {"url", other}, {"send", true}}),
            "url not allowed on the configured scope: " + other);

  // Not asked: the small body is read as before.
  const json plain = send({{"method", "POST"}, {"url", echo}, {"data", base64_encode("hi")}});
  EXPECT_FALSE(plain.contains("body"));
  EXPECT_EQ(read_all(plain["rid"]),
            "POST application/x-www-form-urlencoded vqr-http-bridge/test hi");

  // A stream with no declared length: its head comes while the body is still open.
  const auto rid =
      ok("fetch", {{"method", "GET"}, {"url", server_.origin() + "/slow"}, {"inlineBody", true}});
  // The site keeps the stream open for 5 s unless released, so a head that waited for the body
  // would take that long and miss the 3 s bound.
  auto started = std::chrono::steady_clock::now();
  const json head = ok("fetch_send", {{"rid", rid}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(head.contains("body"));
  // Ends the stream now; otherwise the read below would wait out the rest of the 5 s.
  server_.release();
  EXPECT_EQ(read_all(head["rid"]), "x");
}

// The lower-case method reaches the server as `POST`, and the page's own content type and user
// agent replace the defaults instead of being sent beside them.
TEST_F(BridgeTest, PostSendsBodyAndKeepsPageHeaders) {
  const json head =
      send({{"method", "post"},
            {"url", server_.origin() + "/echo"},
            {"headers", json::array({json::array({"Content-Type", "application/json"}),
                                     json::array({"User-Agent", "page"})})},
            {"data", base64_encode("{\"a\":1}")}});
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(read_all(head["rid"]), "POST application/json page {\"a\":1}");
}

TEST_F(BridgeTest, RefusesOriginsAndBadInputWithTheirTexts) {
  const std::string other =
      "http://127.0.0.1:" + std::to_string(server_.port() == 1 ? 2 : 1) + "/x";
  EXPECT_EQ(err("fetch", {{"method", "GET"}, {"url", other}}),
            "url not allowed on the configured scope: " + other);
  // This URL is outside the allow-list too; the text shows that the scheme is judged before the
  // scope.
  EXPECT_EQ(err("fetch", {{"method", "GET"}, {"url", "ftp://127.0.0.1/"}}),
            "scheme ftp not supported");
  // Argument failures read as they do for the host's own commands.
  const std::pair<json, std::string> bad_input[] = {
      {{{"method", "GET"}}, "command `fetch`: argument `url` is missing"},
      {{{"url", 7}},
       "command `fetch`: argument `url`: invalid type: integer `7`, expected a string"},
      {{{"url", server_.origin()}, {"headers", json::array({json::array({"X-A", "1\r\nX-B: 2"})})}},
       "command `fetch`: argument `headers`: invalid value: the value of header `X-A` holds a line "
       "break or NUL"},
      {{{"url", server_.origin()},
        {"headers", json::array({json::array({std::string("X-A\0Host", 8), "1"})})}},
       "command `fetch`: argument `headers`: invalid value: string \"X-A\\u0000Host\", expected a "
       "header name"},
      {{{"url", server_.origin()}, {"headers", json::object({{"X-A", "1"}})}},
       "command `fetch`: argument `headers`: invalid type: map, expected a list of [name, value] "
       "pairs"},
      {{{"url", server_.origin()}, {"data", "***"}},
       "command `fetch`: argument `data`: invalid value: expected base64"},
      {{{"url", server_.origin()}, {"maxRedirections", -1}},
       "command `fetch`: argument `maxRedirections`: invalid value: integer `-1`, expected u64"},
      {{{"url", server_.origin()}, {"proxy", "http://127.0.0.1:3128"}},
       "command `fetch`: argument `proxy`: proxy settings are not supported by this bridge"},
  };
  // The rows after the first leave `method` out, which is allowed, so the error names the argument
  // under test. The line break in a value would put a second header on the wire. The NUL row gives
  // its length, 3 + 1 + 4 = 8, because a plain literal would be cut at the NUL and leave the valid
  // name `X-A`.
  for (const auto& [args, text] : bad_input) EXPECT_EQ(err("fetch", args), text) << args.dump();
  // A well-formed number that names nothing and a value of the wrong type are different errors
  // with different texts.
  EXPECT_EQ(err("fetch_send", {{"rid", 999}}), "request handle 999 not found");
  EXPECT_EQ(err("fetch_send", {{"rid", "1"}}),
            "command `fetch_send`: argument `rid`: invalid type: string \"1\", expected u64");
  // Arguments that are not an object at all are reported as a missing argument.
  EXPECT_EQ(err("fetch_read_body", json::array()),
            "command `fetch_read_body`: argument `rid` is missing");
  // For an unknown command `handle` returns false and leaves the reply unanswered, so the caller
  // can still answer it.
  ipc::ReplyHandle unused([](ipc::Reply) {});
  EXPECT_FALSE(service_->handle("fetch_everything", "{}", {"main", true}, unused));
  EXPECT_FALSE(unused.replied());
}

// The page may not speak for the connection, the body's framing, its own
// origin or the cookie jar: browsers keep these headers and methods from
// scripts, and the bridge refuses them, naming what it refused.
TEST_F(BridgeTest, RefusesHeadersAndMethodsBrowsersKeepFromPages) {
  const std::string url = server_.origin() + "/hello";
  const std::pair<const char*, const char*> refused[] = {
      {"Host", "evil.example"},
      {"Content-Length", "0"},
      {"transfer-encoding", "chunked"},
      {"Origin", "https://evil.example"},
      {"Cookie", "sid=forged"},
      {"Cookie2", "x"},
      {"Connection", "close"},
      {"Keep-Alive", "timeout=5"},
      {"Upgrade", "h2c"},
      {"Expect", "100-continue"},
      {"TE", "trailers"},
      {"Trailer", "X"},
      {"Via", "1.1 x"},
      {"Date", "x"},
      {"DNT", "1"},
      {"Referer", "https://evil.example/"},
      {"Accept-Encoding", "gzip"},
      {"Accept-Charset", "utf-8"},
      {"Access-Control-Request-Method", "PUT"},
      {"Set-Cookie", "a=1"},
      {"Proxy-Authorization", "Basic eA=="},
      {"proxy-anything", "1"},
      {"Sec-Fetch-Site", "none"},
      {"X-HTTP-Method-Override", "GET, trace"},
      {"X-Method-Override", "CONNECT"},
  };
  // The refused header comes second, so a check that looked at the first one alone would fail.
  // Names match whatever their case, and `proxy-` and `sec-` names stand for whole families. The
  // override headers are refused for their value: `GET, trace` is a list in which one entry is a
  // forbidden method. The text repeats the name as the page spelled it.
  for (const auto& [name, value] : refused) {
    EXPECT_EQ(err("fetch", {{"method", "GET"},
                            {"url", url},
                            {"headers", json::array({json::array({"Accept", "*/*"}),
                                                     json::array({name, value})})}}),
              std::string("command `fetch`: argument `headers`: header `") + name +
                  "` is set by the bridge and may not be set by the page");
  }
  for (const char* method : {"TRACE", "connect", "Track"}) {
    EXPECT_EQ(err("fetch", {{"method", method}, {"url", url}}),
              std::string("command `fetch`: argument `method`: invalid value: string \"") + method +
                  "\", expected an HTTP method other than CONNECT, TRACE and TRACK");
  }
  // The near misses: an override to a permitted method, and a name that contains `Proxy-` without
  // beginning with it.
  const json allowed = json::array(
      {json::array({"Authorization", "Bearer t"}), json::array({"X-HTTP-Method-Override", "PATCH"}),
       json::array({"X-Proxy-Id", "1"}), json::array({"Accept-Language", "zh-CN"})});
  const json head = send({{"method", "GET"}, {"url", url}, {"headers", allowed}});
  EXPECT_EQ(head["status"], 201);
  // Gives up the 700 KiB body unread; the head is all this test needs.
  EXPECT_EQ(ok("fetch_cancel_body", {{"rid", head["rid"]}}), nullptr);
  EXPECT_EQ(server_.last_origin, "vqr://localhost");
}

// The address asked for is checked by `fetch`, but each redirect target becomes known only while
// the transfer runs, so it has to be checked again there.
TEST_F(BridgeTest, FollowsRedirectsOnlyInsideTheScope) {
  json head = send({{"method", "GET"}, {"url", server_.origin() + "/hop"}});
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["url"], server_.origin() + "/final");
  EXPECT_EQ(read_all(head["rid"]), "landed");

  // With no redirects allowed the 302 itself is the answer, not an error.
  head = send({{"method", "GET"}, {"url", server_.origin() + "/hop"}, {"maxRedirections", 0}});
  EXPECT_EQ(head["status"], 302);

  for (const std::string& target :
       {std::string("http://127.0.0.1:1/elsewhere"), std::string("file:///etc/passwd")}) {
    server_.away_target = target;
    // `/away` is in scope, so `fetch` succeeds and the refusal comes from `fetch_send`, once the
    // server has named its target. One target leaves the allowed origin, the other would turn a
    // web request into a read of a local file.
    const auto rid = ok("fetch", {{"method", "GET"}, {"url", server_.origin() + "/away"}});
    const std::string text = err("fetch_send", {{"rid", rid}});
    EXPECT_EQ(text.rfind("url not allowed on the configured scope: ", 0), 0u) << text;
  }
}

// A data URL has no origin to find on the allow-list and is answered all the same. The bridge
// makes up the 200 and gives the media type as the one header; the body is decoded and read
// through a handle like any other.
TEST_F(BridgeTest, DataUrlsAnswerWithoutTheNetwork) {
  const json head = send({{"method", "GET"}, {"url", "data:application/json;base64,eyJhIjoxfQ=="}});
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["headers"], json::array({json::array({"content-type", "application/json"})}));
  EXPECT_EQ(read_all(head["rid"]), "{\"a\":1}");
}

TEST_F(BridgeTest, CancelStopsAPendingRequestAndABody) {
  auto rid = ok("fetch", {{"method", "GET"}, {"url", server_.origin() + "/stall"}});
  // Built by hand because `call` would block here: the reply comes only after the cancel below.
  auto promise = std::make_shared<std::promise<ipc::Reply>>();
  auto future = promise->get_future();
  ipc::ReplyHandle reply([promise](ipc::Reply r) { promise->set_value(std::move(r)); });
  ASSERT_TRUE(service_->handle("fetch_send", json{{"rid", rid}}.dump(), {"main", true}, reply));
  // Gives the transfer time to get under way, so that the cancel meets a request in flight and not
  // one still being set up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ok("fetch_cancel", {{"rid", rid}}), nullptr);
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto r = future.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "request cancelled");
  // The cancel both answered the waiting `fetch_send` and removed the request handle, so a second
  // cancel finds nothing.
  EXPECT_EQ(err("fetch_cancel", {{"rid", rid}}),
            "request handle " + std::to_string(rid.get<std::uint32_t>()) + " not found");

  // A request that was admitted but not sent can be dropped too.
  rid = ok("fetch", {{"method", "GET"}, {"url", "data:,never"}});
  EXPECT_EQ(ok("fetch_cancel", {{"rid", rid}}), nullptr);

  // Now the head is here and the body still open, since nothing released the site. Cancelling has
  // to remove the handle without waiting for the stream to end.
  const json head = send({{"method", "GET"}, {"url", server_.origin() + "/slow"}});
  const std::uint32_t body = head["rid"].get<std::uint32_t>();
  EXPECT_EQ(ok("fetch_cancel_body", {{"rid", body}}), nullptr);
  EXPECT_EQ(err("fetch_read_body", {{"rid", body}}),
            "body handle " + std::to_string(body) + " not found");
}

// Every command that takes a handle is refused one of another kind, and one
// another service put into the shared table, and the bridge goes on.
TEST_F(BridgeTest, AHandleOfAnotherKindIsNotFound) {
  // A type the bridge does not know, to stand for the entry of another service. The table is
  // shared, so its numbers alone do not tell whose they are.
  struct Foreign {};
  const std::uint32_t foreign = resources_->add(std::make_shared<Foreign>());
  const std::uint32_t request = ok("fetch", {{"method", "GET"}, {"url", "data:,x"}});
  const json head = ok("fetch", {{"method", "GET"},
                                 {"url", server_.origin() + "/hello"},
                                 {"inlineBody", true},
                                 {"send", true}});
  const std::uint32_t body = head["rid"];
  // 0 would mean that the body came inline, and the loops below would then test a missing handle
  // instead of one of the wrong kind.
  ASSERT_NE(body, 0u);
  for (const std::uint32_t rid : {body, foreign}) {
    for (const char* cmd : {"fetch_send", "fetch_cancel"})
      EXPECT_EQ(err(cmd, {{"rid", rid}}), "request handle " + std::to_string(rid) + " not found")
          << cmd;
  }
  for (const std::uint32_t rid : {request, foreign}) {
    for (const char* cmd : {"fetch_read_body", "fetch_cancel_body"})
      EXPECT_EQ(err(cmd, {{"rid", rid}}), "body handle " + std::to_string(rid) + " not found")
          << cmd;
  }
  // A refused command must leave the entry alone. The foreign one is still in the table, the body
  // still reads in full and the request can still be sent.
  EXPECT_NE(resources_->get<Foreign>(foreign), nullptr);
  EXPECT_EQ(read_all(body), TestSite::big_body());
  EXPECT_EQ(read_all(ok("fetch_send", {{"rid", request}})["rid"]), "x");
}

TEST_F(BridgeTest, CookiesAreKeptAcrossRequestsAndRestarts) {
  const json set = send({{"method", "GET"}, {"url", server_.origin() + "/set-cookie"}});
  // The store takes the cookie; the page does not see it.
  for (const auto& header : set["headers"])
    EXPECT_NE(lower(header[0].get<std::string>()), "set-cookie") << header.dump();
  read_all(set["rid"]);
  EXPECT_EQ(read_all(send({{"method", "GET"}, {"url", server_.origin() + "/cookie"}})["rid"]),
            "session=abc123");
  // The jar lies in the data folder and holds live sessions, so other users of the machine must
  // not be able to read it.
  const auto jar = dir_ / "data" / ".cookies";
  ASSERT_TRUE(std::filesystem::exists(jar));
  EXPECT_EQ(std::filesystem::status(jar).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  std::ifstream in(jar);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("abc123"), std::string::npos);

  // The new service starts from the same folder, so the cookie has to come back from what the old
  // one wrote there.
  start();
  EXPECT_EQ(read_all(send({{"method", "GET"}, {"url", server_.origin() + "/cookie"}})["rid"]),
            "session=abc123");
}

// Whoever can set the agent's environment must not be able to route the
// bridge's requests through a proxy of their own.
TEST_F(BridgeTest, TheEnvironmentsProxyVariablesAreNotUsed) {
  vqr::test::SlowPeer proxy("", "");
  // Set after the service has started, since libcurl looks these variables up for a transfer and
  // not at start. Were one used, the request would end at a peer that does not answer. The
  // `no_proxy` pair is cleared because an entry for loopback would let the test pass without
  // proving anything.
  const std::string at = proxy.origin();
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(name, at.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const json head = send({{"method", "GET"}, {"url", server_.origin() + "/final"}});
  // The environment belongs to the whole process, so the variables go before the checks and do not
  // reach later tests.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(read_all(head["rid"]), "landed");
}

// Loopback peers that never answer as a server should: a listening socket
// whose accept queue is full, so that a connect is never completed (as on a
// black-holed route); one that accepts and stays silent; and one that sends
// its status line a byte per second.
class BadPeers {
 public:
  // Non-blocking, because the later connects are meant to stay incomplete and would otherwise hold
  // the constructor; their results are of no interest for the same reason. The sockets are kept
  // open, since closing them could give their places in the queue back.
  BadPeers() {
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(full_.port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
  }
  ~BadPeers() {
    for (int fd : fillers_) ::close(fd);
  }
  static std::string origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

  vqr::test::LoopbackListener full_{0};
  vqr::test::SlowPeer silent_{"", ""};
  // The head is 17 + 19 + 2 = 38 bytes, so at a byte per second it would take some 38 s. The
  // connection is not silent in that time, so a limit that watched for idleness alone would not
  // end it.
  vqr::test::SlowPeer trickle_{"", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};

 private:
  std::vector<int> fillers_;
};

// A save to a server that cannot be reached must fail soon enough for the UI
// to queue it; the failures and refusals reach the log without credentials.
TEST(BridgeLimits, UnansweredRequestsFailWithinSecondsAndAreLoggedWithoutSecrets) {
  vqr::test::TempDir tmp;
  const auto& dir = tmp.path();
  // Installed before the service is made, so that whatever the service logs lands in this folder
  // and is counted below.
  ASSERT_TRUE(desktop::install_logging(dir / "logs").has_value());
  BadPeers peers;
  auto resources = std::make_shared<ipc::ResourceTable>();
  auto made = make_http_service(
      {{BadPeers::origin(peers.full_.port()), BadPeers::origin(peers.silent_.port()),
        BadPeers::origin(peers.trickle_.port())},
       "vqr://localhost",
       "ua",
       dir / "data"},
      resources);
  ASSERT_TRUE(made.has_value()) << made.error();
  auto& service = **made;
  // Unlike the fixture's `call` this returns the future, so the requests run side by side and the
  // test lasts as long as the slowest, not as long as their sum.
  auto call = [&](const std::string& cmd, const json& args) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto future = promise->get_future();
    ipc::ReplyHandle reply([promise](ipc::Reply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(service.handle(cmd, args.dump(), {"main", true}, reply));
    return future;
  };
  const json secret_headers = json::array({json::array({"Authorization", "Bearer s3cret-t0ken"}),
                                           json::array({"X-Api-Key", "k-c00kie"})});
  struct Case {
    const char* what;
    int port;
    json connect_timeout;
    std::chrono::seconds at_least, at_most;
  };
  // The lower bounds catch a request that fails at once, for instance because the connect was
  // refused; the upper ones a missing limit. The second row shares its peer with the first, so
  // ending within 4 s shows that its own 1500 ms were used.
  const Case cases[] = {
      {"connect never completed", peers.full_.port(), nullptr, 8s, 14s},
      {"connect never completed, own time-out", peers.full_.port(), 1500, 1s, 4s},
      {"silent server", peers.silent_.port(), nullptr, 8s, 14s},
      {"a byte per second", peers.trickle_.port(), nullptr, 8s, 14s},
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<ipc::Reply>> pending;
  for (const auto& c : cases) {
    const json rid = call("fetch", {{"method", "POST"},
                                    {"url", BadPeers::origin(c.port) + "/api/x?token=q-s3cret"},
                                    {"headers", secret_headers},
                                    {"connectTimeout", c.connect_timeout}})
                         .get()
                         .value;
    pending.push_back(call("fetch_send", {{"rid", rid}}));
  }
  std::vector<bool> done(std::size(cases), false);
  // Polls all requests in turn. `waited` is taken once per pass, and a pass waits at most 4 × 10
  // ms, which is small against bounds of whole seconds.
  while (std::find(done.begin(), done.end(), false) != done.end()) {
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_LT(waited, 20s) << "a request is still waiting";
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (done[i] || pending[i].wait_for(10ms) != std::future_status::ready) continue;
      // `get()` may be called once on a future, so a finished request is marked and skipped from
      // then on.
      done[i] = true;
      const auto r = pending[i].get();
      EXPECT_FALSE(r.ok) << cases[i].what;
      EXPECT_GE(waited, cases[i].at_least) << cases[i].what;
      EXPECT_LE(waited, cases[i].at_most) << cases[i].what;
      EXPECT_EQ(r.value.get<std::string>().rfind("error sending request for url (", 0), 0u)
          << r.value;
    }
  }
  // Refused by the allow-list before anything is sent; its query holds a password that must not
  // reach the log either.
  EXPECT_FALSE(call("fetch", {{"url", "http://127.0.0.1:1/?password=p-s3cret"}}).get().ok);

  std::ifstream in(dir / "logs" / desktop::log_file_name());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Four failed requests and one refusal, a line for each: a doubled or stray message fails here.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
  // ` failed: ` follows the path directly, which shows that the query with its token was cut off.
  EXPECT_NE(log.find("[vqr_desktop::http][WARN] POST " + BadPeers::origin(peers.silent_.port()) +
                     "/api/x failed: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("fetch of http://127.0.0.1:1/ refused: outside the allow-list"),
            std::string::npos)
      << log;
  // Fragments shared by the planted values: the first is in the bearer token, the URL token and
  // the password, the second in the API key.
  for (const char* secret : {"s3cret", "c00kie"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
  made->reset();
}

// Folders cannot be made under `/proc` even by root, so the failure does not depend on who runs
// the test. Only the start of the text is compared, as the system's reason follows it.
TEST(BridgeStart, FailsWhenTheDataFolderCannotBeMade) {
  auto made = make_http_service(
      {{"http://127.0.0.1:8080"}, "vqr://localhost", "ua", "/proc/self/no-such-place"},
      std::make_shared<ipc::ResourceTable>());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().rfind("cannot create the data folder /proc/self/no-such-place", 0), 0u);
}

// The allow-list is read with libcurl, which comes with the first fetch: an
// entry that is not an origin fails every fetch rather than the start.
TEST(BridgeStart, AnAllowListEntryThatIsNotAnOriginFailsEveryFetch) {
  vqr::test::TempDir tmp;
  auto made = make_http_service(
      {{"http://127.0.0.1:8080", "ftp://files.example"}, "vqr://localhost", "ua", tmp.path()},
      std::make_shared<ipc::ResourceTable>());
  ASSERT_TRUE(made.has_value()) << made.error();
  // The URL asked for is itself on the list, and still fails: one bad entry spoils the whole list.
  // The second round shows that the failure stays and that later fetches do not go on with the
  // entries read so far.
  for (int i = 0; i < 2; ++i) {
    // A local captured by reference will do, because this refusal is given before `handle`
    // returns; the check right after the call relies on that.
    std::optional<ipc::Reply> got;
    ipc::ReplyHandle reply([&](ipc::Reply r) { got = std::move(r); });
    ASSERT_TRUE((*made)->handle("fetch", json{{"url", "http://127.0.0.1:8080/"}}.dump(),
                                {"main", true}, reply));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->value, "not an http(s) origin in the allow-list: ftp://files.example");
  }
}

}  // namespace
}  // namespace vqr::http
