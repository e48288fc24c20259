/*
 * Archives assembled in memory are handed to unpack_tar_gz with a temporary folder as the target,
 * and both the returned status and the files on disk are examined. One test follows a good bundle
 * through; the rest expect refusal, for entries that reach outside the target, for exceeded
 * budgets and for damaged input. Refusals are mostly recognised by their message text, so
 * rewording a message in the unpacker means changing the expectations here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.hpp"
#include "unpack.hpp"

namespace vqr::updater {
namespace {

namespace fs = std::filesystem;
using testing::TarBuilder;

// In order: unpacked bytes (64 MiB), number of entries, and path length. The 2000-character name
// in the "long path" case is refused against the 1024.
const UnpackLimits kLimits{64u << 20, 1000, 1024};

TEST(Unpack, UnpacksABundle) {
  testing::TempDir dir;
  // "share" has no folder entry of its own, so the unpacker has to create missing parents. A link
  // target counts from the link's own folder: "../vqr-desktop/version" climbs from
  // share/vqr-desktop to share and comes back down, so it stays inside despite the "..".
  auto status = unpack_tar_gz(TarBuilder()
                                  .dir("./")
                                  .dir("./bin")
                                  .file("./bin/vqr_desktop", "#!/bin/sh\n", 04755)
                                  .file("share/vqr-desktop/version", "0.2.0\n")
                                  .symlink("share/vqr-desktop/alias", "../vqr-desktop/version")
                                  .symlink("share/here", "./vqr-desktop/./alias")
                                  .build(),
                              dir.path(), kLimits);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(testing::read_text(dir.path() / "share/vqr-desktop/version"), "0.2.0\n");
  EXPECT_EQ(fs::read_symlink(dir.path() / "share/vqr-desktop/alias"), "../vqr-desktop/version");
  // Reading "here" passes through two links, here to alias to version, so this fails if either one
  // was rewritten or dropped.
  EXPECT_EQ(testing::read_text(dir.path() / "share/here"), "0.2.0\n");
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "bin/vqr_desktop").c_str(), &st), 0);
  // The entry was packed as 04755: the execute bit has to survive, while the leading 4 has to go.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(st.st_mode & S_ISUID) << "set-user-id must not survive unpacking";
}

TEST(Unpack, RefusesWhatCouldReachOutside) {
  testing::TempDir outer;
  // One level below the temporary folder, so that "../escape" would land in outer/escape, where
  // the loop can look for it and the cleanup still reaches it.
  const fs::path dest = outer.path() / "dest";
  // The last two link cases look harmless as plain text. "a/a/a/../.." shortens to "a", but with
  // "a" pointing at "." the three steps down go nowhere and the two ".." climb above the target.
  // Likewise "b/.." is the target itself until "b" becomes a link to ".", which turns "l" into the
  // target's parent.
  const struct {
    const char* name;
    TarBuilder archive;
    const char* expected;
  } cases[] = {
      {"dot-dot", TarBuilder().file("../escape", "x"), "absolute path or .."},
      {"inner dot-dot", TarBuilder().dir("a").file("a/../../escape", "x"), "absolute path or .."},
      {"absolute", TarBuilder().file("/tmp/vqr-escape", "x"), "absolute path or .."},
      {"symlink outside", TarBuilder().symlink("link", "../.."), "link leads outside"},
      {"absolute symlink", TarBuilder().symlink("link", "/etc"), "link leads outside"},
      {"deep symlink outside", TarBuilder().dir("a").symlink("a/l", "../../x"),
       "link leads outside"},
      {"write through a symlink", TarBuilder().dir("a").symlink("a/l", ".").file("a/l/f", "x"),
       "could not unpack"},
      {"chain of links",
       TarBuilder().symlink("a", ".").symlink("up", "a/a/a/../..").symlink("pw", "up/etc/passwd"),
       "link leads outside"},
      {"link made a link later", TarBuilder().symlink("l", "b/..").symlink("b", "."),
       "link leads outside"},
      {"hardlink", TarBuilder().file("f", "x").hardlink("h", "f"), "hard link"},
      {"hardlink outside", TarBuilder().hardlink("h", "/etc/passwd"), "hard link"},
      {"fifo", TarBuilder().fifo("pipe"), "not a file, folder or link"},
      {"long path", TarBuilder().file(std::string(2000, 'a'), "x"), "path too long"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts with an empty target, so links or files left by the previous case cannot
    // change the outcome.
    fs::remove_all(dest, ec);
    fs::create_directory(dest);
    auto status = unpack_tar_gz(c.archive.build(), dest, kLimits);
    ASSERT_FALSE(status) << c.name;
    EXPECT_NE(status.error().message.find(c.expected), std::string::npos)
        << c.name << ": " << status.error().message;
    EXPECT_EQ(status.error().kind, ErrorKind::kPackage);
    EXPECT_FALSE(fs::exists(outer.path() / "escape")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/vqr-escape")) << c.name;
  }
}

TEST(Unpack, KeepsToItsBudgets) {
  testing::TempDir dir;
  // 256 MiB of zeros compress to a few hundred KiB.
  auto bomb = TarBuilder().zeros("zeros", 256u << 20).build();
  // The archive itself is far below the 16 MiB budget, so the refusal can only come from counting
  // unpacked bytes.
  ASSERT_LT(bomb.size(), 2u << 20);
  auto status = unpack_tar_gz(bomb, dir.path(), {16u << 20, 1000, 1024});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "the update package unpacks to more than 16777216 bytes");
  // The file may be sized up front, but no more than the budget was written.
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "zeros").c_str(), &st), 0);
  // st_blocks counts allocated 512-byte units, not the apparent size, so a sparse file stretched
  // to 256 MiB still passes. The limit leaves 1 MiB above the budget.
  EXPECT_LE(static_cast<std::size_t>(st.st_blocks) * 512, (17u << 20));

  TarBuilder many;
  // Eleven one-byte files are one entry too many for a limit of 10 and nowhere near the 1 MiB
  // budget, so only the entry count can trip.
  for (int i = 0; i < 11; ++i) many.file("f" + std::to_string(i), "x");
  testing::TempDir dir2;
  status = unpack_tar_gz(many.build(), dir2.path(), {1u << 20, 10, 1024});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "the update package has more than 10 entries");
}

TEST(Unpack, RefusesDamagedInput) {
  auto good = testing::bundle_archive("0.2.0");
  const std::vector<std::uint8_t> cases[] = {
      {},
      {'n', 'o', 't', ' ', 'g', 'z'},
      std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
      // A gzip member whose header flags promise more than there is: the
      // archive library fails to open it without a reason text.
      {0x1f, 0x8b, 0x08, 0x11, 0x00, 0xd1, 0x6a, 0xc3, 0x44, 0x20, 0x14, 0x06, 0x60, 0xaf,
       0xa9, 0x14, 0xd9, 0xd9, 0xd9, 0x00, 0x33, 0x36, 0xb8, 0xc2, 0x78, 0xda, 0x3f, 0xd1,
       0x50, 0x2a, 0xc2, 0xe0, 0x90, 0xcb, 0xbe, 0x96, 0x7c, 0x28, 0x00, 0x00},
  };
  for (const auto& bytes : cases) {
    testing::TempDir dir;
    auto status = unpack_tar_gz(bytes, dir.path(), kLimits);
    // The cases have no names, so the byte count tells which one failed.
    ASSERT_FALSE(status) << bytes.size();
    EXPECT_EQ(status.error().kind, ErrorKind::kPackage);
  }
  // An uncompressed tar is not what releases are made of.
  testing::TempDir src, dir;
  testing::write_text(src.path() / "f", "x");
  // Only "f" is named, so the archive does not pick up p.tar, which is written to the same folder.
  // The tar is well formed; the absent gzip layer is the one reason to refuse it.
  ASSERT_EQ(testing::run("tar -C " + testing::quote(src.path().string()) + " -cf " +
                         testing::quote((src.path() / "p.tar").string()) + " f"),
            0);
  EXPECT_FALSE(unpack_tar_gz(testing::read_bytes(src.path() / "p.tar"), dir.path(), kLimits));
}

}  // namespace
}  // namespace vqr::updater
