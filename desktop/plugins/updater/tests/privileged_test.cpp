#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "feed.hpp"
#include "privileged.hpp"
#include "service.hpp"

namespace vqr::updater {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// The privileged route with the real helper (built with a key of the tests),
// run through stand-ins of the elevation agent: the agent's own work, asking
// the user, is the system's.
class Privileged : public testing::Feed {
 protected:
  void SetUp() override {
    testing::make_installed_bundle(bundle_, "0.1.1");
    fs::copy_file(VQR_HELPER_FOR_TESTS, helper_);
    testing::write_text(bundle_ / "bundle.json",
                        testing::bundle_marker({"version", "vqr_desktop", kHelperName}));
  }

  fs::path agent(const std::string& name, const std::string& body) {
    fs::path path = tools_.path() / name;
    testing::write_text(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  UpdaterCore elevated_core(const fs::path& agent_path) {
    auto s = settings();
    s.pubkey = helper_key_.pubkey();
    UpdaterCore core(s, Transport{"", testing::TestServer::ca_file()});
    SwapOptions options;
    options.elevate = agent_path;
    options.helper = helper_;
    options.always_elevate = true;
    core.set_swap_options(options);
    return core;
  }

  Status check_download_install(const UpdaterCore& core) {
    auto offer = core.check({});
    if (!offer) return offer.error();
    if (!*offer) return make_error(ErrorKind::kRelease, "no offer");
    auto bytes = core.download(**offer, {}, {});
    if (!bytes) return bytes.error();
    return core.install(**offer, *bytes);
  }

  void publish_signed(const std::string& version, const Bytes& package) {
    publish(version, package, sign_release(helper_key_, package, version));
  }

  std::string installed() const { return testing::read_text(bundle_ / kVersionFile); }
  std::string program() const { return testing::read_text(bundle_ / "vqr_desktop"); }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path() != bundle_) names.push_back(e.path().filename().string());
    return names;
  }

  testing::MinisignKey helper_key_{fs::path(VQR_HELPER_KEY_DIR)};
  fs::path helper_ = bundle_ / kHelperName;
  testing::TempDir tools_;
};

TEST_F(Privileged, InstallsOnlyWhatTheHelperVerifiedItself) {
  const Bytes evil = testing::bundle_archive("0.2.0", "evil");
  testing::write_bytes(tools_.path() / "evil.tar.gz", evil);
  const struct {
    const char* name;
    std::string agent;
    const char* error;  // nullptr: installed
    ErrorKind kind;
  } cases[] = {
      {"refused", "exit 126", "Authentication failed or was cancelled", ErrorKind::kDenied},
      {"not authorised", "exit 127", "Authentication failed or was cancelled", ErrorKind::kDenied},
      // Another process of the user rewrites the package while the dialog is up.
      {"package rewritten during the dialog",
       "cp " + testing::quote((tools_.path() / "evil.tar.gz").string()) + " \"$3\"\nexec \"$@\"",
       "The signature verification failed", ErrorKind::kSignature},
      {"signature swapped for another release's",
       "h=$1; b=$2; p=$3; shift 4\nexec \"$h\" \"$b\" \"$p\" " +
           testing::quote(sign_release(helper_key_, evil, "0.2.0")) + " \"$@\"",
       "The signature verification failed", ErrorKind::kSignature},
      {"granted", "exec \"$@\"", nullptr, ErrorKind::kInstall},
  };
  const Bytes package = testing::bundle_archive("0.2.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_signed("0.2.0", package);
    auto done = check_download_install(elevated_core(agent(c.name, c.agent)));
    if (!c.error) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(installed(), "0.2.0\n");
      EXPECT_EQ(program(), "#!/bin/sh\necho new\n");
      EXPECT_TRUE(leftovers().empty());
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_EQ(done.error().kind, c.kind);
    EXPECT_EQ(installed(), "0.1.1\n");
    EXPECT_EQ(program(), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

TEST_F(Privileged, HelperChecksEverythingItIsGiven) {
  const Bytes package = testing::bundle_archive("0.2.0");
  const Bytes old_package = testing::bundle_archive("0.1.0");
  testing::write_bytes(tools_.path() / "p.tar.gz", package);
  testing::write_bytes(tools_.path() / "old.tar.gz", old_package);
  testing::make_installed_bundle(tools_.path() / "other", "0.1.1");
  fs::create_symlink(bundle_, tools_.path() / "link-to-bundle");
  const std::string pkg = (tools_.path() / "p.tar.gz").string();
  const std::string sig = sign_release(helper_key_, package, "0.2.0");
  const std::string b = bundle_.string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    ErrorKind kind;
  } cases[] = {
      {"too few arguments", {b, pkg, sig}, ErrorKind::kArgument},
      {"relative bundle", {"vqr-desktop", pkg, sig, "0.2.0"}, ErrorKind::kArgument},
      {"bundle through ..", {b + "/../vqr-desktop", pkg, sig, "0.2.0"}, ErrorKind::kArgument},
      {"bundle through a link",
       {(tools_.path() / "link-to-bundle").string(), pkg, sig, "0.2.0"},
       ErrorKind::kArgument},
      {"another bundle",
       {(tools_.path() / "other").string(), pkg, sig, "0.2.0"},
       ErrorKind::kArgument},
      {"package through ..",
       {b, tools_.path().string() + "/../" + tools_.path().filename().string() + "/p.tar.gz", sig,
        "0.2.0"},
       ErrorKind::kArgument},
      {"signed by another key",
       {b, pkg, sign_release(*key_, package, "0.2.0"), "0.2.0"},
       ErrorKind::kSignature},
      {"signed as another version", {b, pkg, sig, "0.3.0"}, ErrorKind::kSignature},
      {"older than installed",
       {b, (tools_.path() / "old.tar.gz").string(), sign_release(helper_key_, old_package, "0.1.0"),
        "0.1.0"},
       ErrorKind::kPackage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = testing::quote(helper_.string());
    for (const auto& arg : c.args) command += " " + testing::quote(arg);
    EXPECT_EQ(testing::run(command + " 2>/dev/null"), kHelperStatusBase + static_cast<int>(c.kind));
    EXPECT_EQ(installed(), "0.1.1\n");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
  EXPECT_EQ(testing::run(testing::quote(helper_.string()) + " " + testing::quote(b) + " " +
                         testing::quote(pkg) + " " + testing::quote(sig) + " 0.2.0"),
            0);
  EXPECT_EQ(installed(), "0.2.0\n");
}

// Cuts an install at each step, in the user's process and in the helper, and
// starts again: the bundle must run, old or new, and nothing may be left over.
TEST_F(Privileged, ACrashAtAnyStepLeavesARunnableBundle) {
  const Bytes package = testing::bundle_archive("0.2.0");
  struct Step {
    const char* name;
    bool no_exchange;
  };
  const Step steps[] = {{"after_unpack", false},
                        {"between_moves", true},
                        {"before_cleanup", false},
                        {"before_cleanup", true}};
  for (bool through_helper : {false, true}) {
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(step.name) + (step.no_exchange ? ", two moves" : ", exchange") +
                   (through_helper ? ", helper" : ", user"));
      fs::remove_all(bundle_);
      for (const auto& name : leftovers()) fs::remove_all(dir_.path() / name);
      testing::make_installed_bundle(bundle_, "0.1.1");
      fs::copy_file(VQR_HELPER_FOR_TESTS, helper_);
      testing::write_text(bundle_ / "bundle.json",
                          testing::bundle_marker({"version", "vqr_desktop", kHelperName}));
      publish_signed("0.2.0", package);

      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto crash = [] { ::_exit(99); };
        auto core = elevated_core(agent("crash", "exec \"$@\""));
        SwapOptions options;
        options.no_exchange = step.no_exchange;
        if (through_helper) {
          ::setenv("VQR_HELPER_CRASH_AT", step.name, 1);
          if (step.no_exchange) ::setenv("VQR_HELPER_NO_EXCHANGE", "1", 1);
          options.elevate = tools_.path() / "crash";
          options.helper = helper_;
          options.always_elevate = true;
        } else if (std::string(step.name) == "after_unpack") {
          options.after_unpack = crash;
        } else if (std::string(step.name) == "between_moves") {
          options.between_moves = crash;
        } else {
          options.before_cleanup = crash;
        }
        core.set_swap_options(options);
        auto done = check_download_install(core);
        // The helper's crash comes back as a failed move; anything else is a fault.
        ::_exit(done                                                              ? 0
                : done.error().message == "Failed to move the new app into place" ? 99
                                                                                  : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_EQ(WEXITSTATUS(status), 99);

      if (through_helper && step.no_exchange) {
        // The helper never takes two moves: the install fails, nothing moved.
        EXPECT_EQ(installed(), "0.1.1\n");
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
        continue;
      }
      // The next start.
      auto s = settings();
      s.pubkey = helper_key_.pubkey();
      ASSERT_TRUE(make_updater_service(s, std::make_shared<ipc::ResourceTable>(), nullptr));
      const std::string version = installed();
      ASSERT_TRUE(version == "0.1.1\n" || version == "0.2.0\n") << version;
      EXPECT_EQ(program(),
                version == "0.2.0\n" ? "#!/bin/sh\necho new\n" : "#!/bin/sh\necho old\n");
      EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
  }
}

}  // namespace
}  // namespace vqr::updater
