/*
 * Runs updates through the real helper, with small shell scripts in the role of the elevation
 * agent, and then looks at the bundle and at what lies beside it. The fixture installs 0.1.1 with
 * the helper inside the bundle. check_download_install() takes a published release through the
 * whole route, while run_helper() starts the helper alone with chosen arguments. Later tests cover
 * folder permissions, the lock, an agent that hangs and the repair at start-up after an install
 * was cut short.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "bundle_parent.hpp"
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
  // The order matters: the bundle folder must exist before the helper is copied in, and the marker
  // is rewritten last to list the helper. An entry the marker does not name would have the bundle
  // refused.
  void SetUp() override {
    testing::make_installed_bundle(bundle_, "0.1.1");
    fs::copy_file(VQR_HELPER_FOR_TESTS, helper_);
    testing::write_text(bundle_ / "bundle.json",
                        testing::bundle_marker({"version", "vqr_desktop", kHelperName}));
  }

  // Writes an executable script whose file name is the case's name, spaces included. It receives
  // the helper's command line as its arguments, so `exec "$@"` amounts to the user granting the
  // request.
  fs::path agent(const std::string& name, const std::string& body) {
    fs::path path = tools_.path() / name;
    testing::write_text(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // An updater that installs through `agent_path`. With always_elevate it takes this route even
  // though the test could write the folder itself.
  UpdaterCore elevated_core(const fs::path& agent_path, bool always_elevate = true,
                            std::chrono::seconds wait = std::chrono::seconds(600)) {
    auto s = settings();
    // The application checks the package as well as the helper does, so both need the same key;
    // the suite's key_ would not match the one built into the helper.
    s.pubkey = helper_key_.pubkey();
    UpdaterCore core(s, Transport{"", testing::TestServer::ca_file()});
    SwapOptions options;
    options.elevate = agent_path;
    options.helper = helper_;
    options.always_elevate = always_elevate;
    options.helper_wait = wait;
    core.set_swap_options(options);
    return core;
  }

  // The helper run directly, as the agent would run it; its exit status.
  int run_helper(const std::vector<std::string>& args) {
    // A helper that blocks is ended after 20 seconds and gives a status of its own, so the test
    // fails and does not hang.
    std::string command = "timeout 20 " + testing::quote(helper_.string());
    for (const auto& arg : args) command += " " + testing::quote(arg);
    return testing::run(command + " 2>/dev/null");
  }

  // Stops at the first stage that fails and returns its error. A check that succeeds without an
  // offer also becomes an error, so success means a package was really installed.
  Status check_download_install(const UpdaterCore& core) {
    auto offer = core.check({});
    if (!offer) return offer.error();
    if (!*offer) return make_error(ErrorKind::kRelease, "no offer");
    auto bytes = core.download(**offer, {}, {});
    if (!bytes) return bytes.error();
    return core.install(**offer, *bytes);
  }

  // Signs with the helper's key. Tests that use settings() unchanged have to sign with key_
  // instead.
  void publish_signed(const std::string& version, const Bytes& package) {
    publish(version, package, sign_release(helper_key_, package, version));
  }

  std::string installed() const { return testing::read_text(bundle_ / kVersionFile); }
  std::string program() const { return testing::read_text(bundle_ / "vqr_desktop"); }
  // Everything beside the bundle but the install lock.
  std::vector<std::string> leftovers() const {
    // Staging folders and set-aside copies of the bundle would be listed here. The lock file is
    // excepted because it stays after a run.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path() != bundle_ && e.path().filename() != lock_file_name(bundle_.filename()))
        names.push_back(e.path().filename().string());
    return names;
  }

  // Read from the folder of the key the helper was built with; a freshly generated key could never
  // satisfy it.
  testing::MinisignKey helper_key_{fs::path(VQR_HELPER_KEY_DIR)};
  // Lies inside the bundle, so an update that swaps the folder replaces the helper too.
  fs::path helper_ = bundle_ / kHelperName;
  // Scripts and test packages are kept apart from dir_, where leftovers() would count them.
  testing::TempDir tools_;
};

TEST_F(Privileged, InstallsOnlyWhatTheHelperVerifiedItself) {
  // Carries the same version as the real package but another program, so nothing but the signature
  // tells the two apart.
  const Bytes evil = testing::bundle_archive("0.2.0", "evil");
  testing::write_bytes(tools_.path() / "evil.tar.gz", evil);
  // An agent sees $1 the helper, $2 the bundle, $3 the package and $4 the signature, then the
  // rest. The third script overwrites $3; the fourth drops four arguments with `shift 4` and
  // passes a signature that is genuine but belongs to the other package.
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
  // The bundle is not reset between cases. Refused ones leave 0.1.1 behind, which the next case
  // needs, so "granted" has to stay last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_signed("0.2.0", package);
    // By the time the agent runs, the application has downloaded the package; the scripts change
    // things after that, and only the helper is left to notice.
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
    // Version file and program are both read, so a swap of just one of them would be seen.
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
  // A complete bundle of its own, so the row that names it is not refused for a broken layout.
  testing::make_installed_bundle(tools_.path() / "other", "0.1.1");
  fs::create_symlink(bundle_, tools_.path() / "link-to-bundle");
  const std::string pkg = (tools_.path() / "p.tar.gz").string();
  const std::string fifo = (tools_.path() / "fifo").string();
  // Nobody writes to this FIFO. An ordinary open for reading would wait for a writer, and the
  // helper would run into the 20 second limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sig = sign_release(helper_key_, package, "0.2.0");
  const std::string b = bundle_.string();
  // The rows depart from the call {b, pkg, sig, "0.2.0"}, which is accepted after the loop. The
  // last row is correctly signed for its own version and fails because 0.1.0 is older than the
  // installed 0.1.1.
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
      // Neither may hold up the helper (and the user's dialog) or be opened as root.
      {"package is a FIFO", {b, fifo, sig, "0.2.0"}, ErrorKind::kArgument},
      {"package is a device", {b, "/dev/zero", sig, "0.2.0"}, ErrorKind::kArgument},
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
    // The helper reports the kind of error through its exit status, as the base plus the number of
    // the ErrorKind. The exact value is compared, so a refusal for another reason does not pass.
    EXPECT_EQ(run_helper(c.args), kHelperStatusBase + static_cast<int>(c.kind));
    EXPECT_EQ(installed(), "0.1.1\n");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
  // Run last because it changes the installed version. It shows that the bundle, package and
  // signature used above were good and the altered arguments caused the refusals.
  EXPECT_EQ(run_helper({b, pkg, sig, "0.2.0"}), 0);
  EXPECT_EQ(installed(), "0.2.0\n");
}

// Another account that can change the bundle, its folder or the helper could
// put a helper of its own where the approved dialog runs it as root. Such an
// install is refused before anyone is asked, and again by the helper itself;
// nothing changes.
TEST_F(Privileged, RefusesWhatOtherAccountsCanChange) {
  const Bytes package = testing::bundle_archive("0.2.0");
  const std::string pkg = (tools_.path() / "p.tar.gz").string();
  testing::write_bytes(pkg, package);
  const std::string sig = sign_release(helper_key_, package, "0.2.0");
  // Created by the agent as its first act, so its absence proves that the user was not asked.
  const fs::path asked = tools_.path() / "asked";
  const fs::path agent_path =
      agent("recording", "touch " + testing::quote(asked.string()) + "\nexec \"$@\"");
  using fs::perms;
  // `added` is put on top of the present mode and `owner` changes the account. The cases cover the
  // bundle, its parent folder and the helper, as each of them decides what would run as root.
  const struct {
    const char* name;
    fs::path path;
    perms added;
    uid_t owner;  // 0: unchanged
  } cases[] = {
      {"the bundle's folder writable by its group", dir_.path(), perms::group_write, 0},
      {"the bundle's folder writable by all, sticky or not", dir_.path(),
       perms::others_all | perms::sticky_bit, 0},
      {"the bundle writable by all", bundle_, perms::others_write, 0},
      {"the helper writable by its group", helper_, perms::group_write, 0},
      {"the bundle's folder of another account", dir_.path(), perms::none, 4242},
      {"the helper of another account", helper_, perms::none, 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that change the owner are passed over in an ordinary user's run; the permission cases
    // still apply there.
    if (c.owner && ::geteuid() != 0) continue;  // only root can give a file away
    // Remembered because several cases use the same path: a bit left behind would make the next
    // one fail for the wrong reason.
    const auto mode = fs::status(c.path).permissions();
    fs::permissions(c.path, c.added, fs::perm_options::add);
    if (c.owner) {
      // A group of -1 leaves the group as it is, so the owner is the one thing that changes.
      ASSERT_EQ(::chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    publish_signed("0.2.0", package);
    auto done = check_download_install(elevated_core(agent_path));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, ErrorKind::kInstall);
    EXPECT_NE(done.error().message.find("no other account can change"), std::string::npos)
        << done.error().message;
    EXPECT_FALSE(fs::exists(asked)) << "the agent was asked";
    // Calls the helper past the application, which has already refused. The helper has to reach
    // the same verdict by itself.
    EXPECT_EQ(run_helper({bundle_.string(), pkg, sig, "0.2.0"}),
              kHelperStatusBase + static_cast<int>(ErrorKind::kInstall));
    EXPECT_EQ(installed(), "0.1.1\n");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    if (c.owner) {
      ASSERT_EQ(::chown(c.path.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
    // Replaces the whole mode, which also takes away a sticky bit the case has added.
    fs::permissions(c.path, mode);
  }
  // The same release with all changes undone: it installs and the agent is asked, so the refusals
  // came from permissions and ownership.
  publish_signed("0.2.0", package);
  auto done = check_download_install(elevated_core(agent_path));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(fs::exists(asked));
  EXPECT_EQ(installed(), "0.2.0\n");
}

// Further up, a folder everyone may write is safe only with the sticky bit
// (as /tmp): without it, anyone could rename the folder below and put their
// own in its place.
TEST_F(Privileged, AFolderFurtherUpIsSharedOnlyWithTheStickyBit) {
  auto s = settings();
  const fs::path shared = dir_.path() / "shared";
  // `shared` is two levels above the bundle. Only its mode is varied; the bundle and its direct
  // parent "lib" keep theirs.
  s.install_dir = shared / "lib" / "vqr-desktop";
  testing::make_installed_bundle(s.install_dir, "0.1.1");
  const Bytes package = testing::bundle_archive("0.2.0");
  publish("0.2.0", package, sign_release(*key_, package, "0.2.0"));
  // Mode 0777 without the sticky bit. It is set after the bundle has been laid out below.
  fs::permissions(shared, fs::perms::all);
  auto open = check_download_install(core(s));
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message.find("‹" + shared.string() +
                                      "› can be written by its group or "
                                      "by other accounts"),
            std::string::npos)
      << open.error().message;
  EXPECT_EQ(testing::read_text(s.install_dir / kVersionFile), "0.1.1\n");
  // Adds to the mode and makes it 1777, as on /tmp. The release already published is then accepted
  // with no other change.
  fs::permissions(shared, fs::perms::sticky_bit, fs::perm_options::add);
  auto sticky = check_download_install(core(s));
  ASSERT_TRUE(sticky) << sticky.error().message;
  EXPECT_EQ(testing::read_text(s.install_dir / kVersionFile), "0.2.0\n");
}

// One run at a time beside a bundle. While another holds the lock, an
// install, the helper and the start-up repair leave everything alone, and
// the repair does not take the other run's staging folder for a leftover.
TEST_F(Privileged, OneRunAtATimeBesideTheBundle) {
  const Bytes package = testing::bundle_archive("0.2.0");
  publish_signed("0.2.0", package);
  auto s = settings();
  s.pubkey = helper_key_.pubkey();
  // Looks like the staging folder of a run in progress. Removing it while the lock is held would
  // destroy that run's work.
  const fs::path other_run = dir_.path() / ".vqr-desktop.staging-other";
  testing::write_text(other_run / "version", "0.2.0\n");
  // As an earlier version left it, open to every account.
  const fs::path lock_file = dir_.path() / lock_file_name(bundle_.filename());
  // The file exists before lock() is called, so the test sees an existing file's mode narrowed
  // from 0644 to 0600 and not just a new one created with it.
  testing::write_text(lock_file, "");
  fs::permissions(lock_file, fs::perms(0644));
  // Takes the part of the other run. The lock is held by this same process, and the updaters made
  // below must still find it taken.
  auto holder = BundleParent::open(bundle_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->lock());
  EXPECT_EQ(fs::status(lock_file).permissions() & fs::perms::all, fs::perms(0600));

  const std::string busy = "another install or repair of this application is running";
  // With the lock held, both routes must fail with the same message, whether the swap is done here
  // or by the helper.
  for (bool through_helper : {false, true}) {
    SCOPED_TRACE(through_helper ? "helper" : "user");
    auto done = through_helper
                    ? check_download_install(elevated_core(agent("granted", "exec \"$@\"")))
                    : check_download_install(core(s));
    ASSERT_FALSE(done);
    // rfind with position 0 matches only at the start: the message must begin with this text and
    // may go on after it.
    EXPECT_EQ(done.error().message.rfind(busy, 0), 0u) << done.error().message;
  }
  // Creating the service runs the start-up repair. A held lock is no error for it: the service is
  // still made, and the staging folder stays.
  ASSERT_TRUE(make_updater_service(s, std::make_shared<ipc::ResourceTable>(), nullptr));
  EXPECT_EQ(testing::read_text(other_run / "version"), "0.2.0\n");
  EXPECT_EQ(installed(), "0.1.1\n");

  holder->unlock();
  // The same call with the lock free. The folder now belongs to no running install and is removed.
  ASSERT_TRUE(make_updater_service(s, std::make_shared<ipc::ResourceTable>(), nullptr));
  EXPECT_FALSE(fs::exists(other_run));
  auto done = check_download_install(core(s));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(installed(), "0.2.0\n");
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// An agent or helper that never answers costs the install, not the
// application: the wait has a bound and says so.
TEST_F(Privileged, AHelperThatNeverAnswersIsGivenUpOn) {
  publish_signed("0.2.0", testing::bundle_archive("0.2.0"));
  const auto started = std::chrono::steady_clock::now();
  // `exec` turns the shell into the sleep, so stopping the agent's process leaves no child
  // running. The wait is cut to 1 second from the 600 this fixture uses otherwise.
  auto done = check_download_install(
      elevated_core(agent("stuck", "exec sleep 60"), true, std::chrono::seconds(1)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "the update helper did not finish within 1 s and was stopped; the update may not be "
            "installed");
  // Well below the script's 60 seconds, so a run that simply waited for the script to end would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(installed(), "0.1.1\n");
}

// Cuts an install at each step, in the user's process and in the helper, and
// starts again: the bundle must run, old or new, and nothing may be left over.
TEST_F(Privileged, ACrashAtAnyStepLeavesARunnableBundle) {
  const Bytes package = testing::bundle_archive("0.2.0");
  // no_exchange asks for the swap as two separate moves and not as one exchange of the folders. A
  // cut between the moves exists only in that form, while the cut before the clean-up is tried in
  // both.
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
      // A finished swap leaves 0.2.0 installed, so each of the eight combinations starts from a
      // newly laid out 0.1.1 with the helper and its marker.
      fs::remove_all(bundle_);
      for (const auto& name : leftovers()) fs::remove_all(dir_.path() / name);
      testing::make_installed_bundle(bundle_, "0.1.1");
      fs::copy_file(VQR_HELPER_FOR_TESTS, helper_);
      testing::write_text(bundle_ / "bundle.json",
                          testing::bundle_marker({"version", "vqr_desktop", kHelperName}));
      publish_signed("0.2.0", package);

      // The install runs in a child so that it can be cut off without ending the test. _exit()
      // runs no destructors, which leaves the files just as a crash would.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto crash = [] { ::_exit(99); };
        auto core = elevated_core(agent("crash", "exec \"$@\""));
        // Built from scratch and not from what elevated_core() has set; the agent and helper are
        // filled in on the helper's route alone.
        SwapOptions options;
        options.no_exchange = step.no_exchange;
        // A callback cannot reach into another process, so the helper is told by environment
        // variables where to stop. They are set in the child and do not carry over to the next
        // combination.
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
        // Exit status 0 means the install ran to its end and the chosen step was never reached, 99
        // that it was cut or the move failed, 1 that something else went wrong.
        auto done = check_download_install(core);
        // The helper's crash comes back as a failed move; anything else is a fault.
        ::_exit(done                                                              ? 0
                : done.error().message == "Failed to move the new app into place" ? 99
                                                                                  : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Only 99 is accepted; otherwise a step that is no longer reached would pass unnoticed.
      ASSERT_EQ(WEXITSTATUS(status), 99);

      if (through_helper && step.no_exchange) {
        // The helper never takes two moves: the install fails, nothing moved.
        EXPECT_EQ(installed(), "0.1.1\n");
        // Nothing was swapped, so there is nothing to repair: the folder must be in order before
        // any next start.
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
        continue;
      }
      // The next start.
      auto s = settings();
      s.pubkey = helper_key_.pubkey();
      // Runs the start-up repair on whatever the cut install left behind.
      ASSERT_TRUE(make_updater_service(s, std::make_shared<ipc::ResourceTable>(), nullptr));
      const std::string version = installed();
      // Which version survives depends on the step: a cut before the swap can keep the old one, a
      // cut after it the new one.
      ASSERT_TRUE(version == "0.1.1\n" || version == "0.2.0\n") << version;
      // The program must belong to the version the folder claims. A mix of old and new files would
      // fail here even though each file is intact.
      EXPECT_EQ(program(),
                version == "0.2.0\n" ? "#!/bin/sh\necho new\n" : "#!/bin/sh\necho old\n");
      // After the repair neither a staging folder nor a second copy of the bundle may remain.
      EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
  }
}

}  // namespace
}  // namespace vqr::updater
