// The agent's folders and files are the agent's: closed to other accounts
// under the usual umask, refused when another account made them, and never a
// link, FIFO or device taken for a file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "logging/targets.hpp"
#include "test_support.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/desktop/private_files.hpp"
#include "vqr/desktop/sync_config.hpp"

namespace vqr::desktop::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class PrivateFiles : public HostFixture {
 protected:
  json seal_one() {
    return ok(
        "sync_enqueue",
        json{{"userId", "u"},
             {"op", {{"id", "A"}, {"payload", {{"id", "A"}, {"cloudPlatformPassword", "pw"}}}}}}
            .dump());
  }
};

TEST_F(PrivateFiles, UnderUmask022FoldersAre0700AndFiles0600) {
  Umask usual(022);
  // The data folder as an earlier version left it; a fresh log folder two
  // levels deep is made here.
  ASSERT_EQ(::chmod(app_->data_dir().c_str(), 0755), 0);
  ASSERT_TRUE(make_private_dir(app_->data_dir()));
  const fs::path state = dir_.path() / "state" / "bundle" / "logs";
  ASSERT_TRUE(logging::open_targets(state, stdout));
  sqlite3* old = nullptr;  // an outbox an earlier version left 0644
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &old), SQLITE_OK);
  sqlite3_close(old);
  ASSERT_EQ(mode_of(db_path()), 0644u);

  init_store();
  seal_one();
  ASSERT_TRUE(
      ok("sync_set_config", R"({"config":{"syncEnabled":true,"syncFreqSec":30,"logLevel":"info"}})")
          .is_null());
  sqlite3* writer = nullptr;  // a write in progress has its journal beside the file
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(writer, "BEGIN IMMEDIATE; DELETE FROM pending_ops", nullptr, nullptr, nullptr),
      SQLITE_OK);

  for (const fs::path& dir : {app_->data_dir(), state, state.parent_path()}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  const fs::path files[] = {db_path(), db_path().string() + "-journal", db_path().string() + ".key",
                            config_path(*app_), state / log_file_name()};
  for (const fs::path& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

// What another account made first is not used: the folder, the lock, the key.
TEST_F(PrivateFiles, FoldersAndFilesOfAnotherAccountAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const fs::path shared = dir_.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
  const mode_t before = mode_of(shared);
  auto refused = make_private_dir(shared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            shared.string() + " belongs to another account (uid 65534), not to this one (uid 0)" +
                "; the workbench does not use it: remove it, or have its owner give it to this "
                "account with access for this account only");
  EXPECT_EQ(mode_of(shared), before) << "left as it was";

  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(app_->data_dir(), link);
  ASSERT_FALSE(make_private_dir(link));
  EXPECT_NE(make_private_dir(link).error().reason.find("symbolic link"), std::string::npos);

  const fs::path lock = app_->data_dir() / "instance.lock";
  write_bytes(lock, "1\n");
  ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
  const int fd = ::open(lock.c_str(), O_RDWR);
  auto lock_refused = check_own_file(fd, lock, S_IFREG);
  ::close(fd);
  ASSERT_FALSE(lock_refused);
  EXPECT_NE(lock_refused.error().reason.find("uid 65534"), std::string::npos);

  // A key someone else can read is never used to seal or open a password.
  const fs::path key = db_path().string() + ".key";
  const std::string planted(32, 'k');
  write_bytes(key, planted);
  ASSERT_EQ(::chown(key.c_str(), kNobody, kNobody), 0);
  init_store();
  const std::string text = err(
      "sync_enqueue",
      json{{"userId", "u"}, {"op", {{"id", "A"}, {"payload", {{"cloudPlatformPassword", "pw"}}}}}}
          .dump());
  EXPECT_NE(text.find("belongs to another account (uid 65534)"), std::string::npos) << text;
  EXPECT_EQ(read_bytes(key), planted);
}

// A FIFO, a device or a link where the log, the settings or the outbox
// belongs is reported at once, never waited on, followed or read without end.
TEST_F(PrivateFiles, NonFilesAtTheHostsPathsAreRefusedAtOnce) {
  const fs::path logs = dir_.path() / "logs";
  fs::create_directories(logs);
  const fs::path log = logs / log_file_name();
  const fs::path target = dir_.path() / "elsewhere";
  write_bytes(target, "kept");
  ::chmod(target.c_str(), 0644);
  const fs::path settings = config_path(*app_);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto fifo_log = logging::open_targets(logs, stdout);
  ASSERT_FALSE(fifo_log);
  EXPECT_NE(fifo_log.error().display().find("not a regular file"), std::string::npos)
      << fifo_log.error().display();
  fs::remove(log);
  fs::create_symlink(target, log);
  auto linked_log = logging::open_targets(logs, stdout);
  ASSERT_FALSE(linked_log);
  EXPECT_NE(linked_log.error().display().find("symbolic link"), std::string::npos)
      << linked_log.error().display();
  EXPECT_EQ(mode_of(target), 0644u) << "the link's target is not chmodded";
  EXPECT_EQ(read_bytes(target), "kept");

  const struct {
    const char* what;
    std::function<void()> make;
    const char* says;
  } settings_cases[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", settings); },
       "is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); }, "not a regular file"},
      {"a file larger than any settings", [&] { write_bytes(settings, std::string(1 << 20, ' ')); },
       "larger than 65536 bytes"},
  };
  for (const auto& c : settings_cases) {
    fs::remove(settings);
    c.make();
    const std::string text = err("sync_get_config");
    EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
  }
  fs::remove(settings);

  fs::create_symlink(target, db_path());
  const std::string text = err("sync_init", json{{"dbPath", db_path().string()}}.dump());
  EXPECT_EQ(text.rfind("本地存储错误: ", 0), 0u) << text;
  EXPECT_EQ(read_bytes(target), "kept") << "nothing written through the link";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vqr::desktop::testing
