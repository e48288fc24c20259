#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "feed.hpp"
#include "vqr/test/slow_peer.hpp"

namespace vqr::updater {
namespace {

using testing::Feed;
using testing::TestRequest;
using testing::TestResponse;

TestResponse status(int code) {
  TestResponse r;
  r.status = code;
  return r;
}
TestResponse manifest(const std::string& body) {
  TestResponse r;
  r.body = body;
  return r;
}

constexpr const char* kTopLevel =
    R"({"version":"%s","url":"https://127.0.0.1/pkg","signature":"c2ln"})";
std::string top_level(const std::string& version) {
  std::string s = kTopLevel;
  return s.replace(s.find("%s"), 2, version);
}

using CheckFeed = Feed;

TEST_F(CheckFeed, WalksTheEndpointsInOrder) {
  const struct {
    const char* name;
    TestResponse first, second;
    const char* offered;  // nullptr: no update
    const char* error;    // nullptr: no failure
    const char* log;
  } cases[] = {
      {"404 then 204", status(404), status(204), nullptr, nullptr,
       "update endpoint did not respond with a successful status code"},
      {"204 first", status(204), manifest(top_level("9.0.0")), nullptr, nullptr, nullptr},
      {"404 then newer with v", status(404), manifest(top_level("v0.2.0")), "0.2.0", nullptr,
       nullptr},
      {"same version", manifest(top_level("0.1.1")), status(500), nullptr, nullptr, nullptr},
      {"older version", manifest(top_level("0.1.0")), status(500), nullptr, nullptr, nullptr},
      {"build metadata only", manifest(top_level("0.1.1+7")), status(500), nullptr, nullptr,
       nullptr},
      {"pre-release of the next", manifest(top_level("0.1.2-rc.1")), status(500), "0.1.2-rc.1",
       nullptr, nullptr},
      {"bad manifest then 500", manifest(R"({"version":"0.2.0","signature":"s"})"), status(500),
       nullptr, "the `url` field was not set on the updater response",
       "failed to deserialize update response: the `url` field was not set"},
      {"bad manifest then good", manifest(R"({"version":"0.2.0"})"), manifest(top_level("0.3.0")),
       "0.3.0", nullptr, nullptr},
      {"all unsuccessful", status(500), status(403), nullptr,
       "Could not fetch a valid release JSON from the remote", nullptr},
      {"not JSON fails at once", manifest("<html>"), manifest(top_level("0.3.0")), nullptr,
       "is not valid JSON", nullptr},
      {"too deep then good", manifest(std::string(200000, '[')), manifest(top_level("0.3.0")),
       "0.3.0", nullptr,
       "failed to deserialize update response: the response nests deeper than 32 levels"},
      {"repeated version",
       manifest(R"({"version":"0.1.0","version":"0.9.0","url":"u","signature":"s"})"), status(404),
       nullptr, "the response repeats the key `version`", nullptr},
      {"other system only",
       manifest(R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})"),
       status(500), nullptr,
       "None of the fallback platforms `[\"linux-x86_64-bundle\", \"linux-x86_64\"]` were found "
       "in the response `platforms` object",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestServer server;
    auto s = settings();
    s.endpoints = {server.origin() + "/{{target}}/%7B%7Barch%7D%7D/{{current_version}}",
                   server.origin() + "/latest.json"};
    server.on("/linux/x86_64/0.1.1", [&](const TestRequest&, TestResponse& r) { r = c.first; });
    server.on("/latest.json", [&](const TestRequest&, TestResponse& r) { r = c.second; });
    auto offer = core(s).check({});
    if (c.error) {
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error().message.find(c.error), std::string::npos) << offer.error().message;
    } else {
      ASSERT_TRUE(offer) << offer.error().message;
      ASSERT_EQ(offer->has_value(), c.offered != nullptr);
      if (c.offered) {
        EXPECT_EQ((*offer)->manifest.version.to_string(), c.offered);
      }
    }
    if (c.log) {
      EXPECT_TRUE(logged(c.log));
    }
    if (std::string(c.name) == "not JSON fails at once") {
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

TEST_F(CheckFeed, RemembersARequestFailure) {
  auto s = settings();
  s.endpoints = {"https://127.0.0.1:1/never", server_.origin() + "/latest.json"};
  server_.on("/latest.json", [](const TestRequest&, TestResponse& r) { r.status = 404; });
  auto offer = core(s).check({});
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().kind, ErrorKind::kNetwork);
  EXPECT_NE(offer.error().message.find("https://127.0.0.1:1/never"), std::string::npos);
}

TEST_F(CheckFeed, SendsItsNameAndTheCallersHeaders) {
  server_.on("/latest.json", [](const TestRequest&, TestResponse& r) { r.status = 204; });
  auto s = settings();
  s.endpoints = {server_.origin() + "/latest.json"};
  CheckOptions options;
  options.headers = {{"X-Channel", "beta"}};
  ASSERT_TRUE(core(s).check(options));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["user-agent"], "vqr-updater/0.1.1");
  EXPECT_EQ(requests[0].headers["x-channel"], "beta");

  options.headers = {{"X-Evil", "a\r\nHost: elsewhere"}};
  auto refused = core(s).check(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kArgument);
}

TEST_F(CheckFeed, CapsTheManifestWithOrWithoutALength) {
  for (bool chunked : {false, true}) {
    testing::TestServer server;
    server.on("/latest.json", [&](const TestRequest&, TestResponse& r) {
      r.body = top_level("0.2.0") + std::string(300000, ' ');
      r.chunked = chunked;
    });
    auto s = settings();
    s.endpoints = {server.origin() + "/latest.json"};
    s.max_manifest_bytes = 100000;
    auto offer = core(s).check({});
    ASSERT_FALSE(offer) << chunked;
    EXPECT_EQ(offer.error().message, "the update response is larger than 100000 bytes");
  }
}

TEST_F(CheckFeed, TrustsOnlyItsAuthorityAndHttpsRedirects) {
  server_.on("/latest.json", [](const TestRequest&, TestResponse& r) { r.status = 204; });
  auto s = settings();
  s.endpoints = {server_.origin() + "/latest.json"};
  // Without the test authority the system's roots do not know this server.
  auto untrusted = UpdaterCore(s, Transport{}).check({});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::kNetwork);

  testing::TestServer plain(false);
  plain.on("/latest.json",
           [](const TestRequest&, TestResponse& r) { r.body = top_level("0.2.0"); });
  const std::string to_other_host =
      "https://localhost:" + std::to_string(server_.port()) + "/latest.json";
  server_.on("/to-http", [&](const TestRequest&, TestResponse& r) {
    r.status = 302;
    r.location = plain.origin() + "/latest.json";
  });
  server_.on("/to-localhost", [&](const TestRequest&, TestResponse& r) {
    r.status = 302;
    r.location = to_other_host;
  });
  s.endpoints = {server_.origin() + "/to-http"};
  auto downgraded = core(s).check({});
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().kind, ErrorKind::kNetwork);
  EXPECT_TRUE(plain.requests().empty());

  s.endpoints = {server_.origin() + "/to-localhost"};
  auto moved = core(s).check({});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_FALSE(moved->has_value());
}

TEST_F(CheckFeed, RefusesAnUnusableKeyBeforeAnyRequest) {
  server_.on("/latest.json", [](const TestRequest&, TestResponse& r) { r.status = 204; });
  const std::string pub_file = testing::unbase64(key_->pubkey());
  const std::string key_line = pub_file.substr(pub_file.find('\n') + 1);
  const std::string cases[] = {
      "", key_line.substr(0, key_line.size() - 1),  // the bare RW… line
      pub_file,                                     // the file itself, not its Base64
      key_->pubkey().substr(1),                     // broken Base64
  };
  for (const auto& pubkey : cases) {
    SCOPED_TRACE(pubkey);
    auto s = settings();
    s.pubkey = pubkey;
    auto updater = core(s);
    auto offer = updater.check({});
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().kind, ErrorKind::kConfig);
    EXPECT_NE(offer.error().message.find("The public key could not be decoded"), std::string::npos);
    Offer stale{*parse_manifest_text(top_level("0.2.0")), {server_.origin() + "/pkg", "c2ln"}, ""};
    auto bytes = updater.download(stale, {}, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, ErrorKind::kConfig);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CheckFeed, GivesUpOnASilentOrTricklingServer) {
  Transport impatient{"", testing::TestServer::ca_file()};
  impatient.connect_timeout = std::chrono::milliseconds(1000);
  impatient.low_speed_time = std::chrono::seconds(2);
  const std::string kText = "the update server is too slow or unreachable";

  vqr::test::SlowPeer silent("", "");
  auto s = settings();
  s.endpoints = {silent.origin("https") + "/latest.json"};
  const auto began = std::chrono::steady_clock::now();
  auto offer = UpdaterCore(s, impatient).check({});
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().kind, ErrorKind::kNetwork);
  EXPECT_NE(offer.error().message.find(kText), std::string::npos) << offer.error().message;

  // A package server that keeps the request longer than the whole
  // transfer may take, however fast it would then be.
  server_.on("/late", [](const TestRequest&, TestResponse& r) {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    r.body = "late";
  });
  Transport patient_per_byte = impatient;
  patient_per_byte.low_speed_time = std::chrono::seconds(30);
  patient_per_byte.total_timeout = std::chrono::milliseconds(1500);
  Offer offered{*parse_manifest_text(top_level("0.2.0")), {server_.origin() + "/late", "c2ln"}, ""};
  auto bytes = UpdaterCore(settings(), patient_per_byte).download(offered, {}, {});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, ErrorKind::kNetwork);
  EXPECT_NE(bytes.error().message.find(kText), std::string::npos) << bytes.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

TEST_F(CheckFeed, RefusesRedirectsAndCertificatesItMustNot) {
  testing::TestServer misnamed("DNS:update.qarvel.example");
  misnamed.on("/latest.json", [](const TestRequest&, TestResponse& r) { r.status = 204; });
  for (int hop = 0; hop < 11; ++hop) {
    server_.on("/hop" + std::to_string(hop), [this, hop](const TestRequest&, TestResponse& r) {
      r.status = 302;
      r.location = server_.origin() + "/hop" + std::to_string(hop + 1);
    });
  }
  server_.on("/hop11", [](const TestRequest&, TestResponse& r) { r.status = 204; });
  auto redirect_to = [&](const std::string& path, const std::string& location) {
    server_.on(path, [location](const TestRequest&, TestResponse& r) {
      r.status = 302;
      r.location = location;
    });
  };
  redirect_to("/to-file", "file:///etc/passwd");
  redirect_to("/to-ftp", "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/latest.json");
  redirect_to("/ten-hops", server_.origin() + "/hop2");  // 10 redirects in all

  const struct {
    const char* name;
    std::string url;
    bool ok;
  } cases[] = {
      {"certificate for another host name", misnamed.origin() + "/latest.json", false},
      {"redirect to file://", server_.origin() + "/to-file", false},
      {"redirect to ftp://", server_.origin() + "/to-ftp", false},
      {"eleven redirects", server_.origin() + "/hop0", false},
      {"ten redirects", server_.origin() + "/ten-hops", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    s.endpoints = {c.url};
    auto offer = core(s).check({});
    if (c.ok) {
      EXPECT_TRUE(offer) << offer.error().message;
      continue;
    }
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().kind, ErrorKind::kNetwork) << offer.error().message;
  }
  EXPECT_TRUE(misnamed.requests().empty());
}

using DownloadFeed = Feed;

struct Recorded {
  std::mutex mu;
  std::vector<std::string> events;
  std::optional<std::uint64_t> length;
  std::size_t bytes = 0;
  DownloadObserver observer() {
    return {[this](std::optional<std::uint64_t> n) {
              std::lock_guard lock(mu);
              events.push_back("Started");
              length = n;
            },
            [this](std::size_t n) {
              std::lock_guard lock(mu);
              if (events.back() != "Progress") events.push_back("Progress");
              bytes += n;
            },
            [this] {
              std::lock_guard lock(mu);
              events.push_back("Finished");
            }};
  }
};

TEST_F(DownloadFeed, ReportsProgressAndVerifies) {
  auto package = testing::bundle_archive("0.2.0");
  publish("0.2.0", package, sign_release(*key_, package, "0.2.0"));
  auto updater = core();
  auto offer = updater.check({});
  ASSERT_TRUE(offer && *offer);
  Recorded rec;
  auto bytes = updater.download(**offer, {}, rec.observer());
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto kept = bytes->view();
  ASSERT_TRUE(kept);
  EXPECT_EQ(testing::Bytes(kept->bytes().begin(), kept->bytes().end()), package);
  // Kept in a file nobody else can open, which has no name to be found by.
  EXPECT_TRUE(std::filesystem::is_empty(downloads_.path()));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
  EXPECT_EQ(rec.length, package.size());
  EXPECT_EQ(rec.bytes, package.size());
  auto requests = server_.requests();
  EXPECT_EQ(requests.back().headers["accept"], "application/octet-stream");
}

TEST_F(DownloadFeed, RefusesWhatIsNotTheSignedPackage) {
  auto package = testing::bundle_archive("0.2.0");
  auto truncated = testing::Bytes(package.begin(), package.end() - 1);
  auto appended = package;
  appended.push_back(0);
  const struct {
    const char* name;
    testing::Bytes served;
    std::string signature;
    const char* error;
  } cases[] = {
      {"tampered", appended, sign_release(*key_, package, "0.2.0"),
       "The signature verification failed"},
      {"truncated", truncated, sign_release(*key_, package, "0.2.0"),
       "The signature verification failed"},
      {"other key", package, sign_release(*other_key_, package, "0.2.0"),
       "The signature was created with a different key than the one provided"},
      {"undecodable", package, "bm90IGEgc2lnbmF0dXJl", "could not be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.2.0", c.served, c.signature);
    auto updater = core();
    auto offer = updater.check({});
    ASSERT_TRUE(offer && *offer);
    auto bytes = updater.download(**offer, {}, {});
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << bytes.error().message;
    EXPECT_EQ(bytes.error().kind, ErrorKind::kSignature);
  }
}

TEST_F(DownloadFeed, InstallsOnlyWhatIsSignedForThisReleaseAndPlatform) {
  auto package = testing::bundle_archive("0.2.0");
  const PlatformNames here = this_platform();
  PlatformNames other_arch = here;
  other_arch.arch = here.arch == "aarch64" ? "x86_64" : "aarch64";
  const struct {
    const char* name;
    std::string signature;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"signed as offered", sign_release(*key_, package, "0.2.0"), nullptr},
      {"legacy, signed as offered", sign_release(*key_, package, "0.2.0", here, true), nullptr},
      {"signed as another version", sign_release(*key_, package, "0.1.5"),
       "the package is signed as version 0.1.5, not the offered 0.2.0"},
      {"signed with build metadata", sign_release(*key_, package, "0.2.0+7"),
       "the package is signed as version 0.2.0+7, not the offered 0.2.0"},
      {"minisign's own comment", key_->sign(package), "the package's signature names no version"},
      {"no platform", key_->sign(package, false, "version:0.2.0"),
       "the package's signature names no platform"},
      {"another architecture", sign_release(*key_, package, "0.2.0", other_arch),
       "the package is signed for "},
      {"another system", sign_release(*key_, package, "0.2.0", {"darwin", here.arch, "app"}),
       "the package is signed for darwin-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.2.0", package, c.signature);
    auto updater = core();
    auto offer = updater.check({});
    ASSERT_TRUE(offer && *offer);
    auto bytes = updater.download(**offer, {}, {});
    if (!c.error) {
      EXPECT_TRUE(bytes) << bytes.error().message;
      continue;
    }
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, ErrorKind::kSignature);
    EXPECT_EQ(bytes.error().message.rfind(c.error, 0), 0u) << bytes.error().message;
    auto installed = updater.install(**offer, package);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, bytes.error().message);
  }
}

// A target is one of this machine's own names or nothing: the page's text
// never reaches the endpoint URL.
TEST_F(CheckFeed, TakesOnlyThisMachinesTargets) {
  auto package = testing::bundle_archive("0.2.0");
  publish("0.2.0", package, sign_release(*key_, package, "0.2.0"));
  const PlatformNames here = this_platform();
  const std::string base = here.target + "-" + here.arch;
  for (const std::string& target :
       {std::string("darwin-x86_64"), std::string("windows"), base + "x", here.arch,
        base + "-../../latest.json?", base + "-" + here.bundle_type + "/..", base + "-evil"}) {
    SCOPED_TRACE(target);
    CheckOptions options;
    options.target = target;
    auto offer = core().check(options);
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().kind, ErrorKind::kArgument);
  }
  EXPECT_TRUE(server_.requests().empty());
  for (const std::string& target : known_targets(here)) {
    SCOPED_TRACE(target);
    CheckOptions mine;
    mine.target = target;
    auto offer = core().check(mine);
    // The feed lists only "<system>-<arch>"; the other names find no package in it.
    if (target == base) {
      ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error().message);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error().message.rfind("None of the fallback platforms `[\"" + target, 0), 0u)
          << offer.error().message;
    }
  }
  std::vector<std::string> paths;
  for (const auto& request : server_.requests()) paths.push_back(request.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                "/" + here.target + "/" + here.arch + "/0.1.1", "/latest.json",
                "/" + base + "/" + here.arch + "/0.1.1", "/latest.json",
                "/" + base + "-" + here.bundle_type + "/" + here.arch + "/0.1.1", "/latest.json"}));
}

TEST_F(DownloadFeed, FailsOnStatusAndSize) {
  auto package = testing::bundle_archive("0.2.0");
  publish("0.2.0", package, sign_release(*key_, package, "0.2.0"));
  auto offer = *core().check({});
  ASSERT_TRUE(offer);

  server_.on("/pkg", [](const TestRequest&, TestResponse& r) { r.status = 404; });
  Recorded rec;
  auto missing = core().download(*offer, {}, rec.observer());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Download request failed with status: 404");
  EXPECT_TRUE(rec.events.empty());

  for (bool chunked : {false, true}) {
    server_.on("/pkg", [&](const TestRequest&, TestResponse& r) {
      r.body = std::string(200000, 'x');
      r.chunked = chunked;
    });
    auto s = settings();
    s.max_package_bytes = 100000;
    auto big = core(s).download(*offer, {}, {});
    ASSERT_FALSE(big) << chunked;
    EXPECT_EQ(big.error().message, "the update package is larger than 100000 bytes");
  }
}

// The feed is not signed, so the package's URL is held to the feed's own
// rules: https, no user or password, and no local host outside development
// builds. A plain-http package is refused, directly or by a redirect.
TEST_F(DownloadFeed, PackageUrlsFollowTheFeedsRules) {
  auto package = testing::bundle_archive("0.2.0");
  const std::string sig = sign_release(*key_, package, "0.2.0");
  testing::TestServer plain(false);
  plain.on("/pkg", [&](const TestRequest&, TestResponse& r) {
    r.body = std::string(package.begin(), package.end());
  });
  publish("0.2.0", package, sig);
  const struct {
    std::string url;
    bool dev_only;
    const char* problem;
  } cases[] = {
      {plain.origin() + "/pkg", false, "it does not use https"},
      {"https://agent:secret@update.qarvel.example/p.tar.gz", false,
       "it names a user or a password"},
      {"https://update.qarvel.example@10.0.0.1/p", false, "it names a user or a password"},
      {"HTTPS://update.qarvel.example/p.tar.gz", false, nullptr},
      {"ftp://update.qarvel.example/p.tar.gz", false, "it does not use https"},
      {"https://localhost:8443/p", true, "it names a local host"},
      {"https://LOCALHOST./p", true, "it names a local host"},
      {"https://127.0.0.1/p", true, "it names a local host"},
      {"https://[::1]/p", true, "it names a local host"},
      {"https://[::ffff:192.168.1.4]/p", true, "it names a local host"},
      {"https://10.1.2.3/p", true, "it names a local host"},
      {"https://172.20.0.1/p", true, "it names a local host"},
      {"https://169.254.169.254/latest/meta-data", true, "it names a local host"},
      {"https://100.64.0.1/p", true, "it names a local host"},
      {"https://[fd00::1]/p", true, "it names a local host"},
      {"https://8.8.8.8/p", false, nullptr},
  };
  for (const auto& c : cases) {
    for (bool dev : {false, true}) {
      const auto problem = package_url_problem(c.url, dev);
      const bool refused = c.problem && !(dev && c.dev_only);
      EXPECT_EQ(problem.has_value(), refused) << c.url << " dev " << dev;
      if (refused && problem) {
        EXPECT_EQ(*problem, c.problem) << c.url;
      }
    }
  }

  manifest_["platforms"]["linux-x86_64"]["url"] = plain.origin() + "/pkg?sig=abc&code=9";
  auto refused = core().check({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the update's package URL cannot be used: it does not use https");
  EXPECT_TRUE(logged("the update package URL " + plain.origin() + "/pkg is refused"));
  EXPECT_FALSE(logged("sig=abc"));

  manifest_["platforms"]["linux-x86_64"]["url"] = server_.origin() + "/pkg";
  auto offer = *core().check({});
  ASSERT_TRUE(offer);
  offer->package.url = plain.origin() + "/pkg";
  EXPECT_FALSE(core().download(*offer, {}, {}));
  server_.on("/moved", [&](const TestRequest&, TestResponse& r) {
    r.status = 301;
    r.location = plain.origin() + "/pkg";
  });
  offer->package.url = server_.origin() + "/moved";
  auto downgraded = core().download(*offer, {}, {});
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().kind, ErrorKind::kNetwork);
  EXPECT_TRUE(plain.requests().empty());

  server_.on("/chunked", [&](const TestRequest&, TestResponse& r) {
    r.body = std::string(package.begin(), package.end());
    r.chunked = true;
  });
  offer->package.url = server_.origin() + "/chunked";
  Recorded rec;
  ASSERT_TRUE(core().download(*offer, {}, rec.observer()));
  EXPECT_FALSE(rec.length) << "a chunked body has no announced length";
}

// Outside development builds the updater reaches no loopback or private
// server, whatever the name it was given resolves to.
TEST_F(DownloadFeed, ReleaseBuildsReachNoLocalServer) {
  auto s = settings();
  s.allow_local_addresses = false;
  s.endpoints = {"https://localhost:" + std::to_string(server_.port()) + "/latest.json"};
  auto refused = core(s).check({});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("the update server's address 127.0.0.1 is a local one"),
            std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(server_.requests().empty());
}

// A package URL may carry credentials in its query (signed links); logs and
// errors show it without them.
TEST_F(DownloadFeed, LogsUrlsWithoutTheirQueries) {
  EXPECT_EQ(loggable_url("https://u:p@cdn.example:8443/a/p.tar.gz?X-Amz-Signature=1&sig=2#f"),
            "https://cdn.example:8443/a/p.tar.gz");
  EXPECT_EQ(loggable_url("not a url"), "(not a URL)");
}

}  // namespace
}  // namespace vqr::updater
