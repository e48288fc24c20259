#pragma once

// The embedded UI: a fixed table of Brotli-compressed files served behind the
// private scheme. Lookup follows the single-page rules, so any path the table
// does not hold serves the document.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vqr/base/expected.hpp"

namespace vqr::shell {

// One compressed file as the build embeds it. `key` begins with "/".
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

struct ServedAsset {
  std::string key;  // the table key that answered
  // The decompressed file, shared with the table's cache: serving it again
  // neither decompresses nor copies.
  std::shared_ptr<const std::string> bytes;
  std::string mime;
  bool document = false;   // carries the connection policy
  bool immutable = false;  // a content-hashed build file: its key changes with its bytes
};

struct AssetError {
  enum class Kind { NotFound, Corrupt } kind;
  std::string path;
  std::string display() const;
};

// Each entry is decompressed on its first request and kept, since WebKit does
// not decode a content encoding on a custom scheme's responses. Copies share
// that cache; serve() is safe from any thread.
class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> entries);

  // `request_path` is the URI path as it arrived, still percent-encoded.
  Expected<ServedAsset, AssetError> serve(std::string_view request_path) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Cache;
  const EmbeddedAsset* find(std::string_view key) const;
  std::shared_ptr<const std::string> decompressed(const EmbeddedAsset& entry) const;

  std::span<const EmbeddedAsset> entries_;
  std::shared_ptr<Cache> cache_;
};

// True for a build file named with a content hash: "/assets/<name>-<hash>.<ext>",
// the hash being 8 characters of [A-Za-z0-9_-].
bool is_content_hashed(std::string_view key);

// The table the build generated from the UI.
std::span<const EmbeddedAsset> embedded_assets();

// Percent-decodes `in`; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_utf8(std::string_view in);

// MIME type by file extension (case-insensitive); unknown types are
// "application/octet-stream".
std::string_view mime_for_path(std::string_view path);

}  // namespace vqr::shell
