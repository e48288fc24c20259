/*
 * Tests which folders and packages an install accepts, by running check, download and install
 * against the local feed and comparing directory trees taken before and after. The marker
 * bundle.json decides: it must be a real file in a real folder, name the configured bundle and
 * list what the folder holds. One table of layouts covers both the install folder and the package;
 * a second test covers installs left to the package manager. The last test reads malformed markers
 * directly, without a feed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "bundle_folder.hpp"
#include "feed.hpp"

namespace vqr::updater {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Every path below `root` with its kind, permissions and content or link
// target; links are not followed. Install locks are left out: an install
// makes one beside the bundle, and it stays.
Tree tree(const fs::path& root) {
  // A root that does not exist gives an empty map, so a folder that appears or vanishes shows up
  // as a difference between two trees.
  Tree out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names such as ".x.lock" are skipped. A staging folder left beside the bundle stays in
    // the map and makes the comparison fail.
    if (name.starts_with(".") && name.ends_with(".lock")) continue;
    const auto st = it->symlink_status();
    // The permissions are written in decimal: a directory with mode 0755 becomes "493:dir". A
    // change of mode alone is therefore enough to make two trees differ.
    std::string value = std::to_string(static_cast<int>(st.permissions())) + ":";
    if (fs::is_symlink(st))
      value += "link " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st))
      value += "file " + testing::read_text(it->path());
    else
      value += "dir";
    out[fs::relative(it->path(), root).string()] = value;
  }
  return out;
}

// Drops `prefix` and what lies below it. The added slash keeps siblings that merely begin alike:
// "unmanaged" removes "unmanaged/version" but not "unmanaged2". The tree is taken by value, so the
// caller's copy stays whole.
Tree without(Tree t, const std::string& prefix) {
  std::erase_if(t, [&](const auto& item) {
    return item.first == prefix || item.first.starts_with(prefix + "/");
  });
  return t;
}

// The agent's own data and other programs' files in a shared prefix.
void shared_prefix(const fs::path& prefix) {
  testing::write_text(prefix / "share/example.qarvel.desktop/outbox.sqlite3", "agent's outbox");
  testing::write_text(prefix / "share/example.qarvel.desktop/vqr_sync_config.json", "{}");
  testing::write_text(prefix / "share/applications/other.desktop", "[Desktop Entry]\n");
  testing::write_text(prefix / "bin/other-tool", "#!/bin/sh\n");
}

// Adds nothing to Feed; it gives these tests a suite name, and so a key pair, of their own.
class BundleFolder : public testing::Feed {};

TEST_F(BundleFolder, SwapsOnlyAFolderMarkedAsThisBundle) {
  // The layouts live below a subfolder of the temporary folder, so that it can be wiped between
  // rows without touching the fixture's own folder.
  const fs::path root = dir_.path() / "root";
  const fs::path prefix = root / "home/.local";
  const fs::path dedicated = prefix / "lib/qarvel-workbench";
  const auto package = testing::bundle_archive("0.2.0");
  // The marker lists "version" and "vqr_desktop" but not "stray", so the archive is well formed
  // and signed and fails on that one entry.
  const auto foreign_package =
      testing::TarBuilder()
          .file("vqr_desktop", "new", 0755)
          .file("version", "0.2.0\n")
          .file("stray", "x")
          .file("bundle.json", testing::bundle_marker({"version", "vqr_desktop"}))
          .build();
  // The same two files as a proper bundle, but with no bundle.json to say whose they are.
  const auto unmarked_package =
      testing::TarBuilder().file("vqr_desktop", "new", 0755).file("version", "0.2.0\n").build();
  // Signed, but made for the package manager: installed, it would turn
  // self-update off for good.
  const auto managed_package =
      testing::TarBuilder()
          .file("vqr_desktop", "new", 0755)
          .file("version", "0.2.0\n")
          .file("bundle.json", testing::bundle_marker({"version", "vqr_desktop"},
                                                      testing::kTestBundleId, "package-manager"))
          .build();
  // A row pairs a folder layout with a package. Where the layout is at fault the package is a good
  // one, and where the package is at fault the folder is a good one, so the expected message
  // points at a single cause.
  const struct {
    const char* name;
    // A function and not a ready path, because the files have to be created anew after the loop
    // has emptied `root`.
    std::function<fs::path()> lay_out;  // returns the install folder
    const testing::Bytes* package;
    const char* error;  // nullptr: the update goes in
  } rows[] = {
      {"dedicated folder",
       [&] {
         testing::make_installed_bundle(dedicated, "0.1.1");
         return dedicated;
       },
       &package, nullptr},
      {"~/.local-like prefix",
       [&] {
         // Program and version file are both present, as in a real install, but no marker is:
         // looking like the application is not enough to have a whole prefix replaced.
         testing::write_text(prefix / "bin/vqr_desktop", "old");
         testing::write_text(prefix / "share/vqr-desktop/version", "0.1.1\n");
         testing::write_text(prefix / "version", "0.1.1\n");
         return prefix;
       },
       &package, "is not a bundle folder of its own"},
      {"executable straight in a shared bin/",
       [&] {
         testing::write_text(prefix / "bin/vqr_desktop", "old");
         testing::write_text(prefix / "bin/version", "0.1.1\n");
         return prefix / "bin";
       },
       &package, "is not a bundle folder of its own"},
      {"/usr/local-like prefix",
       [&] {
         const fs::path usr_local = root / "usr/local";
         testing::write_text(usr_local / "bin/vqr_desktop", "old");
         testing::write_text(usr_local / "lib/libother.so", "elf");
         testing::write_text(usr_local / "version", "0.1.1\n");
         return usr_local;
       },
       &package, "is not a bundle folder of its own"},
      {"folder with an extra foreign file",
       [&] {
         // A valid bundle apart from one file the marker does not list. Swapping the folder would
         // take the user's notes with it, hence the refusal that names the file.
         testing::make_installed_bundle(dedicated, "0.1.1");
         testing::write_text(dedicated / "notes.txt", "the agent's notes");
         return dedicated;
       },
       &package, "holds entries that are not the bundle's own: notes.txt"},
      {"marker of another bundle identifier",
       [&] {
         testing::make_installed_bundle(dedicated, "0.1.1");
         testing::write_text(
             dedicated / "bundle.json",
             testing::bundle_marker({"version", "vqr_desktop"}, "example.other.desktop"));
         return dedicated;
       },
       &package, "belongs to the bundle example.other.desktop"},
      {"marker that is a link",
       [&] {
         // The link leads to a marker with valid content, so what is refused is the link itself
         // and not what it says.
         testing::make_installed_bundle(dedicated, "0.1.1");
         testing::write_text(root / "elsewhere.json",
                             testing::bundle_marker({"version", "vqr_desktop"}));
         // The marker written by the line above has to go first: create_symlink fails when the
         // name is already taken.
         fs::remove(dedicated / "bundle.json");
         fs::create_symlink(root / "elsewhere.json", dedicated / "bundle.json");
         return dedicated;
       },
       &package, "is a symbolic link"},
      {"install folder that is a link",
       [&] {
         // The bundle behind the link is complete, and the link's parent folder must exist before
         // the link can be made.
         testing::make_installed_bundle(root / "real-bundle", "0.1.1");
         fs::create_directories(dedicated.parent_path());
         fs::create_directory_symlink(root / "real-bundle", dedicated);
         return dedicated;
       },
       &package, "is a symbolic link; updates replace only a real folder"},
      {"package with an unlisted entry",
       [&] {
         testing::make_installed_bundle(dedicated, "0.1.1");
         return dedicated;
       },
       &foreign_package, "holds entries that are not the bundle's own: stray"},
      {"package without a marker",
       [&] {
         testing::make_installed_bundle(dedicated, "0.1.1");
         return dedicated;
       },
       &unmarked_package, "the update package is not a bundle folder of its own"},
      {"package for the package manager",
       [&] {
         testing::make_installed_bundle(dedicated, "0.1.1");
         return dedicated;
       },
       &managed_package, "the update package is marked as updated by the system's package manager"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share `root`, and one of them installs 0.2.0; without this, files of an earlier layout
    // would change the outcome of the next.
    fs::remove_all(root);
    shared_prefix(prefix);
    const fs::path install_dir = row.lay_out();
    // For the dedicated folder this is "home/.local/lib/qarvel-workbench", in the form without()
    // expects.
    const std::string bundle_rel = install_dir.lexically_relative(root).string();
    // Taken after the layout is complete and before the updater runs, so differences come from the
    // update alone.
    const Tree before = tree(root);
    // Signed with the key the settings carry, even for the bad packages: the signature must not be
    // what stops them.
    publish("0.2.0", *row.package, sign_release(*key_, *row.package, "0.2.0"));

    auto s = settings();
    s.install_dir = install_dir;
    auto updater = core(s);
    auto offer = updater.check({});
    // Two levels to test: the check itself may fail, or it may succeed without an offer. error()
    // is read only in the first case.
    ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error().message);
    auto bytes = updater.download(**offer, {}, {});
    ASSERT_TRUE(bytes) << bytes.error().message;
    // Check and download have to succeed in refused rows too; the decision under test is made
    // here, by the install.
    auto installed = updater.install(**offer, *bytes);

    const Tree after = tree(root);
    // Holds for accepted and refused rows alike: whatever happens to the bundle, the shared prefix
    // around it keeps its content and permissions.
    EXPECT_EQ(without(after, bundle_rel), without(before, bundle_rel));
    if (row.error == nullptr) {
      ASSERT_TRUE(installed) << installed.error().message;
      EXPECT_EQ(testing::read_text(install_dir / "version"), "0.2.0\n");
      EXPECT_EQ(testing::read_text(install_dir / "vqr_desktop"), "#!/bin/sh\necho new\n");
    } else {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().message.find(row.error), std::string::npos)
          << installed.error().message;
      // Stricter than the comparison above, as it includes the bundle: a refusal may not leave
      // even a half-made change inside it.
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(BundleFolder, LeavesAPackageManagersInstallToIt) {
  testing::make_installed_bundle(bundle_, "0.1.1");
  // Replaces the marker of an otherwise ordinary bundle; the third argument is all that hands the
  // install over to the package manager.
  testing::write_text(bundle_ / "bundle.json",
                      testing::bundle_marker({"version", "vqr_desktop"}, testing::kTestBundleId,
                                             "package-manager"));
  const Tree before = tree(dir_.path());
  const auto package = testing::bundle_archive("0.2.0");
  publish("0.2.0", package, sign_release(*key_, package, "0.2.0"));
  auto updater = core();

  // The release on the feed is newer and correctly signed, so the error can only come from the
  // marker.
  auto offer = updater.check({});
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message,
            "this installation is updated by the system's package manager; install new versions "
            "with it (for example apt)");
  EXPECT_TRUE(server_.requests().empty()) << "nothing is fetched";

  // Nor does an offer obtained elsewhere get it swapped.
  auto other = core([&] {
    // A second updater with the same key and feed but a folder without the package manager's mark,
    // used to obtain a real offer and its bytes.
    auto s = settings();
    s.install_dir = dir_.path() / "unmanaged";
    return s;
  }());
  testing::make_installed_bundle(dir_.path() / "unmanaged", "0.1.1");
  auto offered = other.check({});
  ASSERT_TRUE(offered && *offered);
  auto bytes = other.download(**offered, {}, {});
  ASSERT_TRUE(bytes);
  // Here the first updater gets an offer it never made. install() must look at the marker again
  // and not rely on check() having refused.
  auto installed = updater.install(**offered, *bytes);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, offer.error().message);
  // "unmanaged" was created after `before` was taken, so it is left out of the comparison. The
  // managed bundle must be as it was.
  EXPECT_EQ(without(tree(dir_.path()), "unmanaged"), before);
}

TEST(BundleMarker, RefusesMarkersThatCannotBeTrusted) {
  // The texts go from no JSON at all to a valid marker with one bad value. In the last row the
  // identifier and the empty entry list are fine, which leaves "updates" as the sole cause.
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } rows[] = {
      {"not JSON", "example.qarvel.desktop\n", "not a JSON object"},
      {"no identifier", R"({"entries": ["version"]})", "no bundle identifier"},
      {"entry with a path", R"({"id": "example.qarvel.desktop", "entries": ["../x"]})",
       "not a plain name"},
      {"entry naming the parent", R"({"id": "example.qarvel.desktop", "entries": [".."]})",
       "not a plain name"},
      {"unknown update mode",
       R"({"id": "example.qarvel.desktop", "entries": [], "updates": "never"})",
       "\"updates\" is neither"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row, so no marker is read twice.
    testing::TempDir dir;
    testing::write_text(dir.path() / "bundle.json", row.text);
    auto marker = read_bundle_marker(dir.path());
    ASSERT_FALSE(marker);
    EXPECT_NE(marker.error().message.find(row.error), std::string::npos) << marker.error().message;
  }
}

}  // namespace
}  // namespace vqr::updater
