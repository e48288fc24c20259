/*
 * Tests how the asset table resolves paths, unpacks entries and reports failures, and how
 * asset_response() turns the results into status, body and headers. Tables of cases cover the
 * helpers for content hashes, percent decoding and MIME types. The fixture keeps keys, packed
 * bytes and sizes in parallel vectors, and table() builds entries that point into the packed
 * bytes. A test therefore changes the vectors first and builds its table afterwards.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vqr/shell/asset_response.hpp"
#include "vqr/shell/assets.hpp"

namespace vqr::shell {
namespace {

// A small table compressed the way the build does it.
class AssetTableTest : public ::testing::Test {
 protected:
  void add(std::string key, std::string text) {
    // The buffer has the encoder's worst-case size. `size` goes in as that capacity and comes back
    // as the length written, to which the buffer is then cut.
    std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size,
                                      reinterpret_cast<uint8_t*>(packed.data())));
    packed.resize(size);
    keys_.push_back(std::move(key));
    packed_.push_back(std::move(packed));
    sizes_.push_back(text.size());
  }
  AssetTable table() {
    entries_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_.push_back({keys_[i], reinterpret_cast<const unsigned char*>(packed_[i].data()),
                          packed_[i].size(), sizes_[i]});
    }
    return AssetTable(entries_);
  }
  // The order counts: later tests remove entry 0 as the document and damage entry 1 as the script.
  void SetUp() override {
    add("/index.html", "<!doctype html><title>doc</title>");
    add("/assets/index-abc12345.js", "export const x = 1;");
    add("/assets/index-abc12345.css", "body{}");
    add("/docs.html", "docs page");
    add("/guide/index.html", "guide index");
    add("/数据 表.json", "{}");
  }

  std::vector<std::string> keys_, packed_;
  std::vector<std::size_t> sizes_;
  std::vector<EmbeddedAsset> entries_;
};

TEST_F(AssetTableTest, ResolvesPathsWithFallbacks) {
  // A path may match exactly, with ".html" added or as a folder holding index.html; otherwise the
  // document answers, even for "/missing.png". `document` follows the file served, not the path
  // asked for, so "/docs" is a document and the style sheet is not.
  const struct {
    const char* path;
    const char* key;
    const char* mime;
    bool document;
  } cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/assets/index-abc12345.js", "/assets/index-abc12345.js", "text/javascript", false},
      {"/assets/index-abc12345.css", "/assets/index-abc12345.css", "text/css", false},
      {"/assets/index-abc12345.css/", "/assets/index-abc12345.css", "text/css", false},
      {"/docs", "/docs.html", "text/html", true},
      {"/guide", "/guide/index.html", "text/html", true},
      {"/guide/", "/guide/index.html", "text/html", true},
      {"/ledger/42", "/index.html", "text/html", true},
      {"/missing.png", "/index.html", "text/html", true},
      {"/%E6%95%B0%E6%8D%AE%20%E8%A1%A8.json", "/数据 表.json", "application/json", false},
      {"/assets/%2e%2e/index.html", "/index.html", "text/html", true},
  };
  const AssetTable t = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = t.serve(c.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->mime, c.mime);
    EXPECT_EQ(served->document, c.document);
  }
  EXPECT_EQ(*t.serve("/assets/index-abc12345.js")->bytes, "export const x = 1;");
}

TEST_F(AssetTableTest, MissingDocumentIsReportedWithThePath) {
  // The same index must go from all three vectors, or keys, bytes and sizes would no longer belong
  // together.
  keys_.erase(keys_.begin());
  packed_.erase(packed_.begin());
  sizes_.erase(sizes_.begin());
  const AssetTable t = table();
  auto served = t.serve("/nowhere/");
  ASSERT_FALSE(served.has_value());
  // The message drops the slashes at both ends, and "/" is reported under the name of the document
  // it stands for.
  EXPECT_EQ(served.error().display(), "asset not found: nowhere");
  EXPECT_EQ(t.serve("/").error().display(), "asset not found: index.html");
}

TEST_F(AssetTableTest, CorruptEntryFailsInsteadOfServingGarbage) {
  // XOR with a non-zero value is certain to change the byte. The declared size also goes from 19
  // to 20, so if the damaged stream still unpacked to its old length, the sizes would disagree.
  packed_[1][packed_[1].size() / 2] ^= 0x5A;
  sizes_[1] += 1;
  auto served = table().serve("/assets/index-abc12345.js");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().kind, AssetError::Kind::Corrupt);
}

// What the private scheme answers: a missing document is a 404, a damaged
// entry a 500, and neither is passed off as a page.
TEST_F(AssetTableTest, SchemeAnswersTellMissingFromCorrupt) {
  // A policy is passed to every call below, so its absence from the headers shows that errors
  // leave it out.
  const auto expect_error = [](const AssetResponse& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(*r.body, body);
    EXPECT_EQ(r.mime, "text/plain; charset=utf-8");
    for (const auto& [name, value] : r.headers) EXPECT_NE(name, "Content-Security-Policy");
  };
  // Done before the document is erased, while index 1 is still the script.
  packed_[1][packed_[1].size() / 2] ^= 0x5A;
  sizes_[1] += 1;
  // The corrupt message names the full key with its leading slash, unlike the missing one.
  expect_error(asset_response(table().serve("/assets/index-abc12345.js"), "default-src 'self'"),
               500, "asset corrupt: /assets/index-abc12345.js");

  keys_.erase(keys_.begin());
  packed_.erase(packed_.begin());
  sizes_.erase(sizes_.begin());
  const AssetTable without_document = table();
  expect_error(asset_response(without_document.serve("/nowhere"), "default-src 'self'"), 404,
               "asset not found: nowhere");
  expect_error(asset_response(without_document.serve("/"), "default-src 'self'"), 404,
               "asset not found: index.html");
}

TEST_F(AssetTableTest, HeadersFollowTheKindOfFile) {
  // The hash here is "C-rUUyn8", with a hyphen inside. Cutting at the last hyphen would leave only
  // the six characters "rUUyn8", so the eight must be counted from the end.
  add("/assets/ElevatorsPage-C-rUUyn8.js", "export default 1;");
  const AssetTable t = table();
  // Gives "(none)" for an absent header, so that absence can stand in the table as an expected
  // value.
  const auto header = [&](const char* path, const std::string& name) -> std::string {
    const AssetResponse r = asset_response(t.serve(path), "default-src 'self'");
    EXPECT_EQ(r.status, 200) << path;
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return "(none)";
  };
  // 31536000 seconds are 365 days of 86400.
  const std::string forever = "public, max-age=31536000, immutable";
  // Three kinds appear: documents carry the policy and are not stored, hashed build files are kept
  // for good, and a file without a hash gets neither the policy nor the long life.
  const struct {
    const char* path;
    std::string policy;
    std::string cache;
  } cases[] = {
      {"/", "default-src 'self'", "no-store"},
      {"/ledger/42", "default-src 'self'", "no-store"},
      {"/docs", "default-src 'self'", "no-store"},
      {"/assets/index-abc12345.css", "(none)", forever},
      {"/assets/index-abc12345.js", "(none)", forever},
      {"/assets/ElevatorsPage-C-rUUyn8.js", "(none)", forever},
      {"/%E6%95%B0%E6%8D%AE%20%E8%A1%A8.json", "(none)", "no-store"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header(c.path, "Content-Security-Policy"), c.policy) << c.path;
    EXPECT_EQ(header(c.path, "Cache-Control"), c.cache) << c.path;
  }
}

TEST_F(AssetTableTest, DecompressesEachEntryOnceForAllCopies) {
  const AssetTable t = table();
  // Copied before anything is served, so the two tables can share the unpacked bytes only through
  // common state.
  const AssetTable copy = t;
  const auto first = t.serve("/assets/index-abc12345.js");
  const auto again = copy.serve("/assets/index-abc12345.js");
  ASSERT_TRUE(first && again);
  // Compares addresses, since equal text would not show that the entry was unpacked once.
  EXPECT_EQ(first->bytes.get(), again->bytes.get());
}

TEST(ContentHashed, NeedsTheBuildFolderAndAnEightCharacterHash) {
  const struct {
    const char* key;
    bool hashed;
  } cases[] = {
      {"/assets/index-B_JDBcTo.js", true},
      {"/assets/ElevatorsPage-C-rUUyn8.js", true},
      {"/assets/index-DDvsFa00.css", true},
      {"/index.html", false},
      {"/assets/index.js", false},
      {"/assets/index-abc1234.js", false},
      {"/assets/index_abc12345.js", false},
      {"/other/index-abc12345.js", false},
      {"/assets/sub/index-abc12345.js", false},
      {"/assets/index-abc1234!.js", false},
      {"/assets/-abc12345.js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_content_hashed(c.key), c.hashed) << c.key;
}

TEST(PercentDecode, DecodesAndReplacesInvalidUtf8) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%E6%95%B0", "数"},
      {"%ff", "\xEF\xBF\xBD"},
      {"%E6%95", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%2F", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_utf8(c.in), c.out) << c.in;
}

TEST(MimeForPath, ChoosesByExtension) {
  const struct {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/a/B.JS", "text/javascript"},
      {"/x.mjs", "text/javascript"},
      {"/s.css", "text/css"},
      {"/i.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/p.png", "image/png"},
      {"/noext", "application/octet-stream"},
      {"/dir.v1/file", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

}  // namespace
}  // namespace vqr::shell
