#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.hpp"
#include "swap.hpp"

namespace vqr::updater {
namespace {

namespace fs = std::filesystem;

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_installed_bundle(bundle_, "0.1.1");
    auto staging = make_staging_dir(bundle_);
    ASSERT_TRUE(staging) << staging.error().message;
    staging_ = *staging;
    testing::write_text(staging_ / "version", "0.2.0\n");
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
  fs::path staging_;
};

TEST_F(Swap, ExchangesOrMovesAndCleansUp) {
  for (bool no_exchange : {false, true}) {
    SCOPED_TRACE(no_exchange ? "moves" : "exchange");
    SwapOptions options;
    options.no_exchange = no_exchange;
    ASSERT_TRUE(swap_bundle(staging_, bundle_, options));
    EXPECT_EQ(installed_version(), "0.2.0\n");
    EXPECT_TRUE(leftovers().empty());
    testing::write_text(bundle_ / "version", "0.1.1\n");
    staging_ = *make_staging_dir(bundle_);
    testing::write_text(staging_ / "version", "0.2.0\n");
  }
}

TEST_F(Swap, RefusesAFileInPlaceOfAFolder) {
  // Either side being a file (or a link to a folder) would otherwise be swapped happily.
  fs::path file = dir_.path() / "file";
  testing::write_text(file, "x");
  fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(staging_, link);
  const std::pair<fs::path, fs::path> cases[] = {
      {file, bundle_}, {staging_, file}, {link, bundle_}};
  for (const auto& [from, to] : cases) {
    auto status = swap_bundle(from, to, {});
    ASSERT_FALSE(status) << from << " " << to;
    EXPECT_EQ(status.error().message, "Failed to move the new app into place");
  }
  EXPECT_EQ(installed_version(), "0.1.1\n");
  EXPECT_EQ(testing::read_text(file), "x");
}

TEST_F(Swap, RefusesAnotherMount) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  struct stat a, b;
  ASSERT_EQ(::stat("/dev/shm", &a), 0);
  ASSERT_EQ(::stat(dir_.path().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same mount here";
  std::string far_pattern = "/dev/shm/vqr-updater-XXXXXX";
  ASSERT_TRUE(::mkdtemp(far_pattern.data()));
  auto status = swap_bundle(far_pattern, bundle_, {});
  fs::remove_all(far_pattern);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "temp directory is not on the same mount point as the app");
  EXPECT_EQ(installed_version(), "0.1.1\n");
}

TEST_F(Swap, StagingNeedsAWritableParent) {
  auto status = make_staging_dir(dir_.path() / "missing" / "vqr-desktop");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "failed to create temporary directory");
}

TEST_F(Swap, NextStartRepairsACrashBetweenTheMoves) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SwapOptions options;
    options.no_exchange = true;
    options.between_moves = [] { ::_exit(42); };
    swap_bundle(staging_, bundle_, options);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 42);
  ASSERT_FALSE(fs::exists(bundle_)) << "the crash should have left the gap";

  repair_interrupted_swap(bundle_);
  EXPECT_EQ(installed_version(), "0.1.1\n");
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();

  // A crash after the second move leaves only the old copy to drop.
  fs::create_directory(backup_path(bundle_));
  repair_interrupted_swap(bundle_);
  EXPECT_EQ(installed_version(), "0.1.1\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Swap, ElevatedMovesAndRefusal) {
  // The elevation step itself is the system's; stand-ins show both answers.
  testing::TempDir tools;
  const fs::path run_as_is = tools.path() / "grant";
  const fs::path refuse = tools.path() / "refuse";
  testing::write_text(run_as_is, "#!/bin/sh\nexec \"$@\"\n");
  testing::write_text(refuse, "#!/bin/sh\nexit 126\n");
  fs::permissions(run_as_is, fs::perms::owner_all);
  fs::permissions(refuse, fs::perms::owner_all);

  // Forcing the privileged route: the swap lacks nothing here, so run it directly.
  SwapOptions refused;
  refused.elevate = refuse.string();
  auto status = swap_bundle_elevated(staging_, bundle_, refused);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "Authentication failed or was cancelled");
  EXPECT_EQ(installed_version(), "0.1.1\n");

  SwapOptions granted;
  granted.elevate = run_as_is.string();
  ASSERT_TRUE(swap_bundle_elevated(staging_, bundle_, granted));
  EXPECT_EQ(installed_version(), "0.2.0\n");
  EXPECT_TRUE(leftovers().empty());

  // Staged where the user may write, copied beside the bundle by the privileged step.
  testing::TempDir elsewhere;
  testing::write_text(elsewhere.path() / "version", "0.3.0\n");
  granted.copy_in = true;
  ASSERT_TRUE(swap_bundle_elevated(elsewhere.path(), bundle_, granted));
  EXPECT_EQ(installed_version(), "0.3.0\n");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace vqr::updater
