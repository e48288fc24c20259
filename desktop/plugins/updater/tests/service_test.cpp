/*
 * Drives the updater service against a local test feed and a bundle directory on disk, and checks
 * replies, error texts and the files left behind. Most tests publish a manifest and a package, run
 * `check` to get an update handle, pass that handle to `download` and `install` or to
 * `download_and_install`, and then read the bundle back. Handles work across commands because the
 * service keeps them in the fixture's shared resource table, while channel events land in a shared
 * recording sink. The rollback tests call the core directly, which lets them hold an offer while
 * the files on disk change between check and install.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "bundle_parent.hpp"
#include "feed.hpp"
#include "service.hpp"
#include "state.hpp"

namespace vqr::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stores channel and message together in arrival order, so a test can compare a whole event at
// once. The mutex lets events be emitted on one thread while a test reads them on another.
class RecordingSink : public ipc::EventSink {
 public:
  void emit(std::uint64_t channel, json message) override {
    std::lock_guard lock(mu_);
    messages_.push_back({{"channel", channel}, {"message", std::move(message)}});
  }
  // Returns a copy taken under the lock, so the caller can walk through it while more events
  // arrive.
  json messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  // Starts as an array rather than null, so a reader sees an empty list before the first event.
  json messages_ = json::array();
};

class Service : public testing::Feed {
 protected:
  // The starting bundle is 0.1.1 with a launcher that prints `old`, so an untouched bundle can be
  // told by its version file and by its script.
  void SetUp() override { testing::make_installed_bundle(bundle_, "0.1.1"); }

  // Hands the test authority's file straight to the transport, whereas make_updater_service is
  // given only the settings. Services made within one test share the fixture's table and sink,
  // even though each has its own core.
  std::shared_ptr<UpdaterService> service(UpdaterSettings s) {
    auto core =
        std::make_shared<UpdaterCore>(std::move(s), Transport{"", testing::TestServer::ca_file()});
    return std::make_shared<UpdaterService>(core, resources_, sink_);
  }
  std::shared_ptr<UpdaterService> service() { return service(settings()); }

  // The text keeps its final newline, which is why comparisons use "0.1.1\n" and not "0.1.1".
  std::string installed() const { return testing::read_text(bundle_ / kVersionFile); }

  std::shared_ptr<ipc::ResourceTable> resources_ = std::make_shared<ipc::ResourceTable>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(Service, RefusesAPlainHttpEndpointAtStart) {
  auto s = settings();
  // One bad entry refuses the whole configuration: the same settings are accepted again once
  // pop_back takes it out.
  s.endpoints.push_back("http://update.qarvel.example/latest.json");
  auto made = make_updater_service(s, resources_, sink_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message,
            "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_EQ(made.error().kind, ErrorKind::kConfig);
  s.endpoints.pop_back();
  auto good = make_updater_service(s, resources_, sink_);
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->name(), "updater");

  // What the build fixes: two https endpoints in order, the project's version.
  auto built = build_settings();
  // An ASSERT, because the lines after it index the list and must not run on a shorter one.
  ASSERT_EQ(built.endpoints.size(), 2u);
  // The endpoint stays a template here; its placeholders are still unexpanded in the settings.
  EXPECT_TRUE(built.endpoints[0].ends_with("/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_TRUE(built.endpoints[1].ends_with("/latest.json"));
  EXPECT_EQ(built.current_version, "0.1.1");
  EXPECT_TRUE(make_updater_service(built, resources_, sink_));
}

// Both checks use the same feed and differ only in ca_file, so the setting alone decides the
// outcome. The signature can be the word "unused" because a check does not verify it, and no
// package is downloaded here.
TEST_F(Service, TrustsTheAuthorityItsSettingsName) {
  publish("0.2.0", testing::bundle_archive("0.2.0"), "unused");
  auto check_with = [&](std::string ca_file) {
    auto s = settings();
    s.ca_file = std::move(ca_file);
    auto made = make_updater_service(s, resources_, sink_);
    // ASSERT_* works only in functions that return void, so this lambda, which returns the result
    // of the check, uses EXPECT.
    EXPECT_TRUE(made);
    // static_pointer_cast does no check at run time, so this holds only as long as
    // make_updater_service really builds an UpdaterService.
    return std::static_pointer_cast<UpdaterService>(*made)->run("check", json::object());
  };
  auto untrusted = check_with("");
  ASSERT_FALSE(untrusted);
  // A server whose certificate can't be verified is reported as a network error and not as "no
  // update".
  EXPECT_EQ(untrusted.error().kind, ErrorKind::kNetwork);
  auto trusted = check_with(testing::TestServer::ca_file());
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ((*trusted)["version"], "0.2.0");
}

TEST_F(Service, ChecksDownloadsAndInstalls) {
  auto package = testing::bundle_archive("0.2.0");
  // The manifest says `v0.2.0` while the reply below says `0.2.0`: the leading `v` is accepted and
  // dropped.
  publish("v0.2.0", package, sign_release(*key_, package, "0.2.0"));
  auto svc = service();

  auto checked = svc->run("check", json::object());
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ((*checked)["currentVersion"], "0.1.1");
  EXPECT_EQ((*checked)["version"], "0.2.0");
  EXPECT_EQ((*checked)["date"], "2026-12-01T08:00:00Z");
  EXPECT_EQ((*checked)["body"], "修复若干问题");
  EXPECT_EQ((*checked)["rawJson"], manifest_);
  // The number is all the caller holds of the offer; later commands look it up in the resource
  // table.
  const auto rid = (*checked)["rid"].get<std::uint32_t>();

  auto downloaded = svc->run("download", {{"rid", rid}, {"onEvent", 7}});
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  const auto bytes_rid = downloaded->get<std::uint32_t>();
  auto events = sink_->messages();
  // A download sends at least Started, one Progress and Finished. The check also keeps front() and
  // back() below from reading an empty list.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(
      events.front(),
      json({{"channel", 7},
            {"message", {{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}}}));
  EXPECT_EQ(events.back(), json({{"channel", 7}, {"message", {{"event", "Finished"}}}}));
  std::size_t sum = 0;
  // Skips the first and last events, so with three events only index 1 is visited. Writing `i + 1
  // < size` avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["message"]["event"], "Progress");
    sum += events[i]["message"]["data"]["chunkLength"].get<std::size_t>();
  }
  // Each Progress carries the length of its own chunk and not a running total, so the lengths add
  // up to the package size.
  EXPECT_EQ(sum, package.size());

  // Handles are typed: the bytes are not an update, and the update is not bytes.
  for (const json& args : {json{{"updateRid", bytes_rid}, {"bytesRid", bytes_rid}},
                           json{{"updateRid", rid}, {"bytesRid", rid}}, json{{"updateRid", rid}}}) {
    // The three cases are the bytes handle used as an update, the update handle used as bytes, and
    // a missing bytes handle. Each must fail as an argument error before the bundle is touched,
    // which the version check after the loop confirms.
    auto wrong = svc->run("install", args);
    ASSERT_FALSE(wrong) << args;
    EXPECT_EQ(wrong.error().kind, ErrorKind::kArgument);
  }
  EXPECT_EQ(installed(), "0.1.1\n");

  auto done = svc->run("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}});
  ASSERT_TRUE(done) << done.error().message;
  // Success carries no data; the reply is JSON null.
  EXPECT_EQ(*done, json(nullptr));
  EXPECT_EQ(installed(), "0.2.0\n");
  // The version file alone would not prove that the package's other contents were put in place, so
  // the launcher is compared as well.
  EXPECT_EQ(testing::read_text(bundle_ / "vqr_desktop"), "#!/bin/sh\necho new\n");

  // A closed handle is gone for this service too.
  ASSERT_TRUE(resources_->close(bytes_rid));
  // The handle was closed through the table and not through the service, so install has to look it
  // up at the time of the call. The same pair of handles worked a few lines earlier.
  auto closed = svc->run("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message,
            "the download handle " + std::to_string(bytes_rid) + " is not open");
}

TEST_F(Service, InstallsOnlyTheOfferedBundle) {
  // The manifest is unsigned: a validly signed old package offered as new
  // must be caught by the version the bundle carries.
  const struct {
    const char* name;
    testing::Bytes package;
    const char* error;
  } cases[] = {
      {"old package offered as new", testing::bundle_archive("0.1.0", "evil"),
       "the update package is version 0.1.0, not the offered 0.2.0"},
      {"no version file", testing::TarBuilder().file("vqr_desktop", "evil").build(),
       "the update package holds no version file"},
      {"unsafe entry", testing::TarBuilder().symlink("bin", "/usr/bin").build(),
       "link leads outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each package is signed with the right key as 0.2.0, so the signature holds and the refusal
    // has to come from what the archive contains. In the first case manifest and signature say
    // 0.2.0 while the version file inside says 0.1.0.
    publish("0.2.0", c.package, sign_release(*key_, c.package, "0.2.0"));
    auto svc = service();
    auto checked = svc->run("check", json::object());
    // A check without an update succeeds with null, so is_object() is what tells an offer from
    // "nothing newer".
    ASSERT_TRUE(checked && checked->is_object());
    auto result =
        svc->run("download_and_install", {{"rid", (*checked)["rid"]}, {"onEvent", {{"id", 1}}}});
    ASSERT_FALSE(result);
    // The expected text is searched for inside the message, so a case may give only the telling
    // part, such as "link leads outside".
    EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
    EXPECT_EQ(installed(), "0.1.1\n");
    EXPECT_EQ(testing::read_text(bundle_ / "vqr_desktop"), "#!/bin/sh\necho old\n");
    // After a refused install the directory may hold only the bundle and its lock file. Unpacked
    // files or a half-made copy left beside the bundle would fail here.
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename() != lock_file_name(bundle_.filename())) {
        EXPECT_EQ(e.path(), bundle_);
      }
    }
  }
}

TEST_F(Service, TamperedPackageLeavesTheBundleAlone) {
  auto package = testing::bundle_archive("0.2.0");
  auto tampered = testing::bundle_archive("0.2.0", "evil");
  // The signature belongs to `package`, but the feed serves `tampered`. Both carry version 0.2.0,
  // so the version comparison can't be what refuses it.
  publish("0.2.0", tampered, sign_release(*key_, package, "0.2.0"));
  auto svc = service();
  auto checked = svc->run("check", json::object());
  ASSERT_TRUE(checked && checked->is_object());
  auto result = svc->run("download_and_install", {{"rid", (*checked)["rid"]}, {"onEvent", 3}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The signature verification failed");
  EXPECT_EQ(installed(), "0.1.1\n");
}

TEST_F(Service, RefusesToReplaceWhatIsNotABundle) {
  auto package = testing::bundle_archive("0.2.0");
  publish("0.2.0", package, sign_release(*key_, package, "0.2.0"));
  auto s = settings();
  // The package and its signature are valid; only the target is wrong, an existing directory with
  // nothing in it. The check still succeeds, and the refusal comes at install, leaving the
  // directory empty.
  s.install_dir = dir_.path() / "not-a-bundle";
  fs::create_directory(s.install_dir);
  auto svc = service(s);
  auto checked = svc->run("check", json::object());
  ASSERT_TRUE(checked && checked->is_object());
  auto result = svc->run("download_and_install", {{"rid", (*checked)["rid"]}, {"onEvent", 3}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::kInstall);
  EXPECT_TRUE(fs::is_empty(s.install_dir));
}

// Joins the release tool to the updater: the tool packs and signs a 0.2.0 bundle with the test
// key, the feed serves its output unchanged, and the service has to accept and install it.
TEST_F(Service, InstallsWhatTheReleaseToolMakes) {
  testing::TempDir release;
  const fs::path next = release.path() / "next";
  testing::make_installed_bundle(next, "0.2.0");
  testing::write_text(next / "vqr_desktop", "#!/bin/sh\necho released\n");
  // Set on the source bundle so that the last check shows the execute bit surviving both packing
  // and installing.
  fs::permissions(next / "vqr_desktop", fs::perms::owner_exec, fs::perm_options::add);
  const fs::path out = release.path() / "out";
  // The url-base points at the test server, so the package address in the manifest leads back to
  // the route registered below under `/dl/`.
  ASSERT_EQ(
      testing::run(testing::quote(VQR_RELEASE_TOOL) + " --bundle " + testing::quote(next.string()) +
                   " --key " + testing::quote(key_->secret_key_file().string()) + " --url-base " +
                   testing::quote(server_.origin() + "/dl") + " --out " +
                   testing::quote(out.string()) + " >/dev/null"),
      0);
  fs::path package;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().string().ends_with(".tar.gz")) package = e.path();
  // Without a package the read below would have no file and the route would be just `/dl/`, so the
  // test stops here.
  ASSERT_FALSE(package.empty());
  const std::string manifest = testing::read_text(out / "latest.json");
  const std::string bytes = testing::read_text(package);
  // The handlers hold references to `manifest` and `bytes`, which therefore have to stay alive as
  // long as requests can arrive.
  server_.on("/latest.json",
             [&](const testing::TestRequest&, testing::TestResponse& r) { r.body = manifest; });
  server_.on("/dl/" + package.filename().string(),
             [&](const testing::TestRequest&, testing::TestResponse& r) { r.body = bytes; });

  auto svc = service();
  auto checked = svc->run("check", json::object());
  ASSERT_TRUE(checked && checked->is_object()) << (checked ? "" : checked.error().message);
  EXPECT_EQ((*checked)["version"], "0.2.0");
  auto result = svc->run("download_and_install", {{"rid", (*checked)["rid"]}, {"onEvent", 1}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(installed(), "0.2.0\n");
  EXPECT_EQ(testing::read_text(bundle_ / "vqr_desktop"), "#!/bin/sh\necho released\n");
  EXPECT_NE(fs::status(bundle_ / "vqr_desktop").permissions() & fs::perms::owner_exec,
            fs::perms::none);
}

TEST_F(Service, NoRollbackAcrossRestarts) {
  auto s = settings();
  // A directory inside the test's own folder. A core built later with the same settings finds the
  // recorded release there, which is how the test plays a restart.
  s.state_dir = dir_.path() / "data" / "updater";
  auto package = testing::bundle_archive("0.2.0");
  publish("0.2.0", package, sign_release(*key_, package, "0.2.0"));
  auto installed_by = core(s);
  auto offer = installed_by.check({});
  ASSERT_TRUE(offer && *offer);
  // Installs through the core with the bytes in hand, so no download takes place.
  ASSERT_TRUE(installed_by.install(**offer, package));

  // The next start runs an older copy: the release it moved past, or an
  // older one, is no update; a newer one still is.
  s.current_version = "0.1.1";
  // 0.1.5 is above the running 0.1.1 but below the installed 0.2.0, so comparing with the running
  // version alone would offer it. 0.2.0+9 differs only in build metadata, which semver leaves out
  // of ordering, so it counts as equal and not as newer.
  const struct {
    const char* offered;
    bool update;
  } cases[] = {{"0.2.0", false}, {"0.1.5", false}, {"0.2.0+9", false}, {"0.2.1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    publish(c.offered, package, "unused");
    // A new core for each case, so nothing can be carried over in memory.
    auto later = core(s).check({});
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(later->has_value(), c.update);
  }
  // Installing something lower never lowers what is remembered.
  EXPECT_TRUE(remember_installed(s.state_dir, *parse_semver("0.1.9")));
  // The outer dereference opens the result and the arrow opens the optional inside it. Remembering
  // 0.1.9 succeeded just before, yet 0.2.0 stays on record.
  EXPECT_EQ((*highest_installed(s.state_dir))->to_string(), "0.2.0");
}

// 0.1.1 still runs while the bundle on disk is already 0.2.0, and what the
// updater remembers is missing or damaged: the bundle's own version is the
// floor, whatever the state file says.
TEST_F(Service, TheInstalledBundleIsTheFloorWhenTheStateFileFails) {
  auto s = settings();
  s.state_dir = dir_.path() / "data" / "updater";
  const auto old_package = testing::bundle_archive("0.1.5");
  const auto new_package = testing::bundle_archive("0.2.1");
  const struct {
    const char* name;
    // A std::string and not a C string, because the case of four zero bytes would lose its length
    // in a `const char*`.
    std::string state;  // empty: no state file
  } cases[] = {{"no state file", ""},
               {"state file cut short", "{\"highestInst"},
               {"state file without a version", "{\"highestInstalled\": 7}"},
               {"state file of zeros", std::string(4, '\0')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round ended by recording 0.2.1. If that record stayed, 0.1.5 would be refused
    // at the first check and the round would not test the bundle's version.
    fs::remove_all(s.state_dir);
    if (!c.state.empty()) {
      fs::create_directories(s.state_dir);
      testing::write_text(s.state_dir / "state.json", c.state);
    }
    // Undoes the 0.2.1 installed by the previous round.
    testing::write_text(bundle_ / kVersionFile, "0.1.1\n");
    publish("0.1.5", old_package, sign_release(*key_, old_package, "0.1.5"));
    auto updater = core(s);
    // Offered while 0.1.1 was installed; another start installs 0.2.0 before
    // this one gets to it.
    auto offer = updater.check({});
    ASSERT_TRUE(offer && *offer);
    // Changes the version behind the core's back, as another process would.
    testing::write_text(bundle_ / kVersionFile, "0.2.0\n");
    // The same core is asked again, so it must read the bundle's version at each check and not
    // just once when it is built.
    auto stale = updater.check({});
    ASSERT_TRUE(stale) << stale.error().message;
    EXPECT_FALSE(*stale) << "0.1.5 offered over an installed 0.2.0";
    // The offer was valid when it was made, so install has to compare versions again: 0.1.5
    // against the 0.2.0 now on disk.
    auto installed = updater.install(**offer, old_package);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message,
              "the update 0.1.5 is not newer than 0.2.0, the version running or installed");
    EXPECT_EQ(testing::read_text(bundle_ / kVersionFile), "0.2.0\n");
    // A missing state file is no damage, so the log line is expected only in the rounds that wrote
    // a broken one.
    EXPECT_EQ(logged("is damaged"), !c.state.empty());

    publish("0.2.1", new_package, sign_release(*key_, new_package, "0.2.1"));
    auto newer = updater.check({});
    ASSERT_TRUE(newer && *newer);
    ASSERT_TRUE(updater.install(**newer, new_package));
    // Installing 0.2.1 also replaces the damaged state file, since the record can be read again.
    EXPECT_EQ((*highest_installed(s.state_dir))->to_string(), "0.2.1");
  }
  // A damaged state file and no version on disk leave nothing to stand on.
  testing::write_text(s.state_dir / "state.json", "garbage");
  fs::remove(bundle_ / kVersionFile);
  // With both sources gone the check fails instead of falling back on the version in the settings,
  // which could let an old release through.
  auto blind = core(s).check({});
  ASSERT_FALSE(blind);
  EXPECT_NE(blind.error().message.find("is damaged"), std::string::npos) << blind.error().message;
}

TEST_F(Service, AnswersEachCommandOnceFromAWorker) {
  // Status 204 is the feed's way of saying there is no update, and `check` turns it into a
  // successful null.
  server_.on("/linux/x86_64/0.1.1", [](const auto&, auto& r) { r.status = 204; });
  auto svc = service();
  ipc::CallOrigin origin;
  // `args` is raw JSON text, and `value` is null on success or the error text as a JSON string.
  // Both `null` and `{}` count as no arguments, while a list is refused. Negative numbers are
  // refused and not wrapped into large unsigned ones, and the timeout limit of 86400000 ms is 24 *
  // 60 * 60 * 1000, one day.
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    json value;
  } cases[] = {
      {"check", "{}", true, nullptr},
      {"check", "", true, nullptr},
      {"check", "null", true, nullptr},
      {"check", "[1]", false, "command `check`: arguments are not a JSON object"},
      {"check", R"({"timeout":"soon"})", false,
       "command `check`: argument `timeout`: invalid type: string \"soon\", expected a number"},
      {"check", R"({"timeout":-5})", false,
       "command `check`: argument `timeout`: invalid value: -5.0, expected milliseconds from 0 to "
       "86400000"},
      {"check", R"({"headers":[["a"]]})", false,
       "command `check`: argument `headers`: invalid type: sequence, expected a list of [name, "
       "value] pairs"},
      {"download", R"({"rid":99,"onEvent":1})", false, "the update handle 99 is not open"},
      {"download", R"({"rid":99,"onEvent":{"id":1}})", false, "the update handle 99 is not open"},
      {"download", R"({"rid":1})", false, "command `download`: argument `onEvent` is missing"},
      {"download", R"({"rid":1,"onEvent":"x"})", false,
       "command `download`: argument `onEvent`: invalid type: string \"x\", expected an event "
       "channel (a number or {\"id\": number})"},
      {"install", R"({"updateRid":-1,"bytesRid":2})", false,
       "command `install`: argument `updateRid`: invalid value: integer `-1`, expected u64"},
      {"install", R"({"updateRid":1})", false, "command `install`: argument `bytesRid` is missing"},
  };
  for (const auto& c : cases) {
    std::promise<ipc::Reply> promise;
    int calls = 0;
    // The callback refers to locals of this round, so the round must not end before the reply has
    // come; the get() below sees to that.
    ipc::ReplyHandle reply([&](ipc::Reply r) {
      // Counted before set_value, whose hand-over to get() makes this plain int readable on the
      // test's thread.
      ++calls;
      promise.set_value(std::move(r));
    });
    // True means only that the command is known and will be answered; the calls that end in an
    // error return true as well.
    ASSERT_TRUE(svc->handle(c.command, c.args, origin, reply));
    auto r = promise.get_future().get();
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(r.value, c.value) << c.command << " " << c.args;
    EXPECT_EQ(calls, 1);
  }
  ipc::ReplyHandle untouched([](ipc::Reply) {});
  // For an unknown command handle() returns false and leaves the reply unanswered, so the test
  // resolves it itself.
  EXPECT_FALSE(svc->handle("restart", "{}", origin, untouched));
  EXPECT_FALSE(untouched.replied());
  untouched.resolve(nullptr);
}

// Where requests go and what URL they use is the build's, never the page's:
// a proxy is refused in every form, a target only of this machine's names,
// and the headers the bridge keeps from pages, and the page's credentials,
// never reach the feed.
TEST_F(Service, ThePageSteersNoRequest) {
  auto package = testing::bundle_archive("0.2.0");
  publish("0.2.0", package, sign_release(*key_, package, "0.2.0"));
  auto svc = service();
  auto offered = svc->run("check", json::object());
  ASSERT_TRUE(offered && offered->is_object());
  const auto rid = (*offered)["rid"];
  // Counted after the one permitted check. The same count after the loop shows that every refusal
  // came before anything was sent.
  const auto before = server_.requests().size();
  const std::string no_proxy = "argument `proxy`: proxy settings are not supported by the updater";
  // Headers come as an object and as [name, value] pairs, with names capitalised and in lower
  // case, so the refusal can't depend on one spelling. `X-A` is an allowed name, but its value
  // holds a line break that would start a second header line.
  const struct {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"check", {{"proxy", "http://127.0.0.1:9"}}, "command `check`: " + no_proxy},
      {"check", {{"proxy", {{"all", "socks5://127.0.0.1:9"}}}}, "command `check`: " + no_proxy},
      {"download",
       {{"rid", rid}, {"onEvent", 1}, {"proxy", "http://127.0.0.1:9"}},
       "command `download`: " + no_proxy},
      {"download_and_install",
       {{"rid", rid}, {"onEvent", 1}, {"proxy", {{"all", "x"}}}},
       "command `download_and_install`: " + no_proxy},
      {"check",
       {{"headers", {{"Host", "evil.example"}}}},
       "command `check`: argument `headers`: header `Host` may not be set by the page for the "
       "updater"},
      {"check",
       {{"headers", json::array({json::array({"authorization", "Bearer t0ken"})})}},
       "command `check`: argument `headers`: header `authorization` may not be set by the page "
       "for the updater"},
      {"download",
       {{"rid", rid}, {"onEvent", 1}, {"headers", {{"Cookie", "sid=1"}}}},
       "command `download`: argument `headers`: header `Cookie` may not be set by the page for "
       "the updater"},
      {"download",
       {{"rid", rid}, {"onEvent", 1}, {"headers", {{"Proxy-Authorization", "Basic eA=="}}}},
       "command `download`: argument `headers`: header `Proxy-Authorization` may not be set by "
       "the page for the updater"},
      {"check",
       {{"headers", {{"X-A", "1\r\nHost: x"}}}},
       "command `check`: argument `headers`: invalid value: header `X-A` is not a header name and "
       "value"},
      {"check",
       {{"target", "linux-x86_64/../../latest.json?x="}},
       "command `check`: argument `target`: invalid value: string "
       "\"linux-x86_64/../../latest.json?x=\", expected one of `linux`, `linux-x86_64`, "
       "`linux-x86_64-bundle`"},
  };
  // The target is filled into the endpoint's path, so `../` or `?` in it would change which
  // address is asked. That is why only this machine's three names are accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto result = svc->run(c.command, c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::kArgument);
    EXPECT_EQ(result.error().message, c.error);
  }
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_EQ(installed(), "0.1.1\n");
  // A null proxy is no proxy.
  EXPECT_TRUE(svc->run("check", {{"proxy", nullptr}, {"target", "linux-x86_64"}}));
}

// Each package is a file of its own on disk: one is downloaded at a time,
// and only a few are kept for the page.
TEST_F(Service, DownloadsOneAtATimeAndKeepsFewPackages) {
  auto package = testing::bundle_archive("0.2.0");
  publish("0.2.0", package, sign_release(*key_, package, "0.2.0"));
  auto svc = service();
  auto checked = svc->run("check", json::object());
  ASSERT_TRUE(checked) << checked.error().message;
  // The same arguments serve every download below, since one offer can be downloaded more than
  // once.
  const json download = {{"rid", (*checked)["rid"]}, {"onEvent", 1}};

  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  // Holds the first download open inside the server: it reports that the request arrived, then
  // waits for the test to let it go. The ten-second limit keeps a failing test from hanging.
  server_.on("/pkg", [&](const testing::TestRequest&, testing::TestResponse& r) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    r.body = package_;
  });
  // If an ASSERT below returns early, the destructor of this future waits for the download to end,
  // which the handler's time limit makes possible.
  auto first = std::async(std::launch::async, [&] { return svc->run("download", download); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
  }
  // Runs while the first is still held, so it must be refused at once; if it queued instead, it
  // would wait for a release that comes only later in this same thread.
  auto second = svc->run("download", download);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "an update is already being downloaded; wait until it has finished");
  {
    std::lock_guard lock(mu);
    // Stays true, so the handler answers the later downloads without waiting.
    released = true;
    cv.notify_all();
  }
  auto kept = first.get();
  ASSERT_TRUE(kept) << kept.error().message;

  // The returned handle is dropped, but the package stays open in the table and counts. Open
  // packages go 1, 2, then the third is refused; closing the first brings the count back to 1 and
  // leaves room for the last download.
  ASSERT_TRUE(svc->run("download", download));
  auto third = svc->run("download", download);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message,
            "at most 2 downloaded updates may be open; close one before downloading");
  ASSERT_TRUE(resources_->close(kept->get<std::uint32_t>()));
  EXPECT_TRUE(svc->run("download", download));
}

}  // namespace
}  // namespace vqr::updater
