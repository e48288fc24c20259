#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "support.hpp"
#include "swap.hpp"

namespace vqr::updater {
namespace {

namespace fs = std::filesystem;

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_installed_bundle(bundle_, "0.1.1");
    parent_.emplace(BundleParent::open(bundle_).value());
    new_staging();
  }
  void new_staging() {
    auto staging = make_staging_dir(*parent_);
    ASSERT_TRUE(staging) << staging.error().message;
    staging_ = *staging;
    testing::write_text(dir_.path() / staging_ / "version", "0.2.0\n");
  }
  std::string installed_version() const { return testing::read_text(bundle_ / "version"); }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path() != bundle_) names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempDir dir_;
  fs::path bundle_ = dir_.path() / "vqr-desktop";
  std::optional<BundleParent> parent_;
  std::string staging_;
};

TEST_F(Swap, ExchangesOrMovesAndCleansUp) {
  for (bool no_exchange : {false, true}) {
    SCOPED_TRACE(no_exchange ? "moves" : "exchange");
    SwapOptions options;
    options.no_exchange = no_exchange;
    ASSERT_TRUE(swap_bundle(*parent_, staging_, options));
    EXPECT_EQ(installed_version(), "0.2.0\n");
    EXPECT_TRUE(leftovers().empty());
    testing::write_text(bundle_ / "version", "0.1.1\n");
    new_staging();
  }
}

TEST_F(Swap, RefusesAFileInPlaceOfAFolder) {
  // Either side being a file (or a link to a folder) would otherwise be swapped happily.
  testing::write_text(dir_.path() / "file", "x");
  fs::create_directory_symlink(dir_.path() / staging_, dir_.path() / "link");
  auto file_as_bundle = BundleParent::open(dir_.path() / "file").value();
  const std::pair<const BundleParent*, std::string> cases[] = {
      {&*parent_, "file"}, {&file_as_bundle, staging_}, {&*parent_, "link"}};
  for (const auto& [parent, staging] : cases) {
    auto status = swap_bundle(*parent, staging, {});
    ASSERT_FALSE(status) << parent->bundle() << " " << staging;
    EXPECT_EQ(status.error().message, "Failed to move the new app into place");
  }
  EXPECT_EQ(installed_version(), "0.1.1\n");
  EXPECT_EQ(testing::read_text(dir_.path() / "file"), "x");
}

// The bundle is a mount point of its own: nothing beside it can be swapped
// in. Made in a mount namespace of a child, where the machine allows it.
TEST_F(Swap, RefusesAnotherMount) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", bundle_.c_str(), "tmpfs", 0, "size=1m") != 0)
      ::_exit(77);
    // Opened anew: a folder opened before the mount still sees the old tree.
    auto parent = BundleParent::open(bundle_);
    if (!parent) ::_exit(3);
    const std::string far = "temp directory is not on the same mount point as the app";
    auto staging = make_staging_dir(*parent);
    auto swapped = swap_bundle(*parent, staging_, {});
    if (staging || staging.error().message != far) ::_exit(1);
    if (swapped || swapped.error().message != far) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(installed_version(), "0.1.1\n");
}

TEST_F(Swap, StagingNeedsAParentThatIsStillThere) {
  const fs::path gone = dir_.path() / "gone";
  testing::make_installed_bundle(gone / "vqr-desktop", "0.1.1");
  auto parent = BundleParent::open(gone / "vqr-desktop");
  ASSERT_TRUE(parent);
  fs::remove_all(gone);
  auto status = make_staging_dir(*parent);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "failed to create temporary directory");
  EXPECT_FALSE(BundleParent::open(dir_.path() / "missing" / "vqr-desktop"));
}

// The folder is held, not named: one moved in under the parent's path after
// it was opened is never touched.
TEST_F(Swap, WorksInTheFolderItOpened) {
  const fs::path moved = dir_.path().string() + "-moved";
  fs::rename(dir_.path(), moved);
  testing::make_installed_bundle(bundle_, "0.0.9");
  ASSERT_TRUE(swap_bundle(*parent_, staging_, {}));
  EXPECT_EQ(testing::read_text(moved / "vqr-desktop" / "version"), "0.2.0\n");
  EXPECT_EQ(installed_version(), "0.0.9\n");
  EXPECT_EQ(fs::directory_iterator(dir_.path())->path(), bundle_);
  fs::remove_all(moved);
}

TEST_F(Swap, NextStartRepairsACrashBetweenTheMoves) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SwapOptions options;
    options.no_exchange = true;
    options.between_moves = [] { ::_exit(42); };
    swap_bundle(*parent_, staging_, options);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 42);
  ASSERT_FALSE(fs::exists(bundle_)) << "the crash should have left the gap";

  repair_interrupted_swap(*parent_);
  EXPECT_EQ(installed_version(), "0.1.1\n");
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();

  // A crash after the second move leaves only the old copy to drop.
  fs::create_directory(backup_path(bundle_));
  repair_interrupted_swap(*parent_);
  EXPECT_EQ(installed_version(), "0.1.1\n");
  EXPECT_TRUE(leftovers().empty());
}

// A read-only parent makes the moves fail for lack of rights. Root ignores
// the mode, so under root the case runs as the ordinary test account.
TEST_F(Swap, WithoutRightsFailsUnlessElevated) {
  const int status = testing::as_ordinary_user({dir_.path()}, [&] {
    fs::permissions(dir_.path(), fs::perms::owner_write, fs::perm_options::remove);
    auto refused = swap_bundle(*parent_, staging_, {});
    SwapOptions options;
    int called = 0;
    options.elevated = [&] {
      ++called;
      return ok_status();
    };
    auto handed_over = swap_bundle(*parent_, staging_, options);
    fs::permissions(dir_.path(), fs::perms::owner_write, fs::perm_options::add);
    if (refused || refused.error().message != "Failed to move the new app into place") return 1;
    if (!handed_over || called != 1) return 2;
    if (installed_version() != "0.1.1\n") return 3;
    return 0;
  });
  if (status == -1) GTEST_SKIP() << "no ordinary account to run as";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vqr::updater
