#include "vqr/desktop/install_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vqr/test/files.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::desktop {
namespace {

using Kind = InstallConfigIssue::Kind;
namespace fs = std::filesystem;

// The administrator's folder and file as a package would lay them out, owned
// by the account the test runs as (root in CI), which the reader is told to
// expect in root's place.
class InstallConfigTest : public ::testing::Test {
 protected:
  InstallConfigTest() : folder_(dir_.path() / "qarvel-workbench"), file_(folder_ / "config.json") {
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 0755);
  }

  InstallConfigRead write_and_read(const std::string& text, mode_t mode = 0644) {
    vqr::test::write_bytes(file_, text);
    ::chmod(file_.c_str(), mode);
    return read_install_config(file_, ::getuid());
  }

  vqr::test::TempDir dir_;
  fs::path folder_;
  fs::path file_;
};

TEST_F(InstallConfigTest, AMissingFileLeavesTheDefaultsSilently) {
  const auto read = read_install_config(file_, ::getuid());
  EXPECT_FALSE(read.found);
  EXPECT_FALSE(read.ignored);
  EXPECT_FALSE(read.config.api_origin);
  EXPECT_FALSE(read.config.proxy);
}

TEST_F(InstallConfigTest, ASafeFileNamesTheServerAndTheProxyInNormalForm) {
  const auto read = write_and_read(
      R"({"apiOrigin": "HTTPS://Inspect.Example.COM:8443/", "proxy": "http://Proxy.corp:3128"})");
  ASSERT_FALSE(read.ignored) << read.ignored->display();
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.config.api_origin, "https://inspect.example.com:8443");
  EXPECT_EQ(read.config.proxy, "http://proxy.corp:3128");

  const auto origin_only = write_and_read(R"({"apiOrigin": "https://10.2.0.7"})", 0600);
  ASSERT_FALSE(origin_only.ignored) << origin_only.ignored->display();
  EXPECT_EQ(origin_only.config.api_origin, "https://10.2.0.7");
  EXPECT_FALSE(origin_only.config.proxy);
}

// Whoever may write the file or replace it in its folder would choose the
// server that receives every agent's password.
TEST_F(InstallConfigTest, AFileOthersControlIsIgnoredWithTheReason) {
  const std::string good = R"({"apiOrigin": "https://inspect.example.com"})";
  struct Case {
    mode_t file_mode, folder_mode;
    Kind kind;
    const char* says;
  } cases[] = {
      {0666, 0755, Kind::kWritable, "the file may be written by group or others (mode 666)"},
      {0664, 0755, Kind::kWritable, "(mode 664)"},
      {0644, 0777, Kind::kWritable, "its folder"},
      {0644, 0775, Kind::kWritable, "its folder"},
  };
  for (const auto& c : cases) {
    ::chmod(folder_.c_str(), c.folder_mode);
    const auto read = write_and_read(good, c.file_mode);
    ASSERT_TRUE(read.ignored) << std::oct << c.file_mode << " " << c.folder_mode;
    EXPECT_EQ(read.ignored->kind, c.kind);
    EXPECT_NE(read.ignored->display().find(c.says), std::string::npos) << read.ignored->display();
    EXPECT_EQ(read.ignored->display().rfind("ignoring " + file_.string() + ": ", 0), 0u);
    EXPECT_FALSE(read.config.api_origin);
  }
  ::chmod(folder_.c_str(), 0755);

  // Not the expected owner's: the same file, read as if root had to own it
  // and the test's account were someone else.
  write_and_read(good);
  const auto foreign = read_install_config(file_, ::getuid() + 1);
  ASSERT_TRUE(foreign.ignored);
  EXPECT_EQ(foreign.ignored->kind, Kind::kWrongOwner);
  EXPECT_NE(foreign.ignored->display().find("belongs to user " + std::to_string(::getuid())),
            std::string::npos);
  EXPECT_FALSE(foreign.config.api_origin);

  // A link in the file's place is never followed, wherever it leads.
  const fs::path target = dir_.path() / "elsewhere.json";
  vqr::test::write_bytes(target, good);
  fs::remove(file_);
  fs::create_symlink(target, file_);
  const auto linked = read_install_config(file_, ::getuid());
  ASSERT_TRUE(linked.ignored);
  EXPECT_EQ(linked.ignored->kind, Kind::kUnreadable);
  EXPECT_TRUE(linked.found);

  fs::remove(file_);
  fs::create_directory(file_);
  const auto folder = read_install_config(file_, ::getuid());
  ASSERT_TRUE(folder.ignored);
  EXPECT_EQ(folder.ignored->kind, Kind::kNotAFile);
}

TEST_F(InstallConfigTest, AMalformedFileIsIgnoredAsAWhole) {
  struct Case {
    std::string text;
    Kind kind;
  } cases[] = {
      {"", Kind::kMalformed},
      {"{\"apiOrigin\": \"https://a.example\"", Kind::kMalformed},
      {"[\"https://a.example\"]", Kind::kMalformed},
      {R"({"apiOrigin": "https://a.example", "apiorigin": "https://b.example"})", Kind::kMalformed},
      {R"({"apiOrigin": 443})", Kind::kMalformed},
      {R"({"apiOrigin": "http://a.example"})", Kind::kBadOrigin},
      {R"({"apiOrigin": "https://a.example/api"})", Kind::kBadOrigin},
      {R"({"apiOrigin": "https://user@a.example"})", Kind::kBadOrigin},
      {R"({"apiOrigin": "https://a.example:0"})", Kind::kBadOrigin},
      {R"({"apiOrigin": "https://a.example:65536"})", Kind::kBadOrigin},
      {R"({"apiOrigin": "https://a.example?x=1"})", Kind::kBadOrigin},
      {R"({"apiOrigin": "https://-a.example"})", Kind::kBadOrigin},
      {R"({"apiOrigin": "https://"})", Kind::kBadOrigin},
      {R"({"apiOrigin": "https://a.example", "proxy": "http://u:secret@p.example:3128"})",
       Kind::kBadProxy},
      {R"({"apiOrigin": "https://a.example", "proxy": "ftp://p.example"})", Kind::kBadProxy},
      {std::string(kMaxInstallConfigBytes + 1, ' '), Kind::kTooLarge},
  };
  for (const auto& c : cases) {
    const auto read = write_and_read(c.text);
    ASSERT_TRUE(read.ignored) << c.text.substr(0, 80);
    EXPECT_EQ(read.ignored->kind, c.kind) << c.text.substr(0, 80);
    EXPECT_FALSE(read.config.api_origin) << c.text.substr(0, 80);
    EXPECT_FALSE(read.config.proxy) << c.text.substr(0, 80);
    EXPECT_EQ(read.ignored->display().find("secret"), std::string::npos);
  }
}

TEST(HttpsOrigin, NormalFormOfWhatAnAdministratorWrites) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: not an origin
  } cases[] = {
      {"https://inspect.example.com", "https://inspect.example.com"},
      {"https://inspect.example.com:443/", "https://inspect.example.com"},
      {"HTTPS://INSPECT.example.com:30333", "https://inspect.example.com:30333"},
      {"https://[fd00::7]:8443", "https://[fd00::7]:8443"},
      {"https://192.168.1.20:8443", "https://192.168.1.20:8443"},
      {"https://inspect.example.com//", nullptr},
      {"https://inspect.example.com:", nullptr},
      {"https://inspect.example.com:08443", nullptr},
      {"https://inspect..example.com", nullptr},
      {"https://inspect example.com", nullptr},
      {"https://inspect.example.com#x", nullptr},
      {"https://inspect.example.com\\@evil.example", nullptr},
      {"inspect.example.com", nullptr},
  };
  for (const auto& c : cases) {
    const auto normal = normal_https_origin(c.text);
    if (c.normal == nullptr) {
      EXPECT_FALSE(normal) << c.text << " -> " << normal.value_or("");
    } else {
      EXPECT_EQ(normal.value_or("(none)"), c.normal) << c.text;
    }
  }
}

}  // namespace
}  // namespace vqr::desktop
