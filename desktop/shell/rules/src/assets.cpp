/*
 * Resolves a request path to an embedded file and returns it decompressed, with its type and
 * caching flags. serve() decodes the path, tries a fixed series of keys through find(), and gets
 * the bytes from decompressed(), which fills a mutex-guarded cache with one slot per entry. The
 * flags and the MIME type are derived from the key that answered, not from the path requested. The
 * table only views its entries, so their storage must outlive it and its copies.
 */
#include "vqr/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

#include "vqr/base/mutex.hpp"

namespace vqr::shell {

std::string AssetError::display() const {
  if (kind == Kind::Corrupt) return "asset corrupt: " + path;
  return "asset not found: " + path;
}

struct AssetTable::Cache {
  base::Mutex mu;
  std::vector<std::shared_ptr<const std::string>> bytes VQR_GUARDED_BY(mu);  // by entry index
};

AssetTable::AssetTable(std::span<const EmbeddedAsset> entries)
    : entries_(entries), cache_(std::make_shared<Cache>()) {
  base::MutexLock lock(cache_->mu);
  // Sized once, so an entry's index is a valid slot from here on; later calls only fill slots.
  cache_->bytes.resize(entries_.size());
}

std::shared_ptr<const std::string> AssetTable::decompressed(const EmbeddedAsset& entry) const {
  // The index is the entry's distance from the start of the table, so `entry` must refer to an
  // element of entries_ and not to a copy.
  const auto index = static_cast<std::size_t>(&entry - entries_.data());
  {
    base::MutexLock lock(cache_->mu);
    if (cache_->bytes[index]) return cache_->bytes[index];
  }
  // Decompression runs without the lock, so a slow file does not hold up requests for others. Two
  // threads may both decode the same entry; the first to store it wins and both return the stored
  // copy.
  auto out = std::make_shared<std::string>(entry.original_size, '\0');
  std::size_t decoded = out->size();
  // `decoded` goes in as the buffer's capacity and comes back as the bytes written. Data that is
  // longer or shorter than original_size fails, and since a failure is not cached, the next
  // request tries again.
  if (BrotliDecoderDecompress(entry.size, entry.data, &decoded,
                              reinterpret_cast<uint8_t*>(out->data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry.original_size) {
    return nullptr;
  }
  base::MutexLock lock(cache_->mu);
  if (!cache_->bytes[index]) cache_->bytes[index] = std::move(out);
  return cache_->bytes[index];
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const EmbeddedAsset& e) { return e.key == key; });
  return it == entries_.end() ? nullptr : &*it;
}

Expected<ServedAsset, AssetError> AssetTable::serve(std::string_view request_path) const {
  std::string_view raw = request_path;
  // One trailing slash is dropped before decoding, so an encoded one stays in the path.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_utf8(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // The order decides which file wins. A request for "/help/" tries "/help", "/help.html",
  // "/help/index.html" and then "/index.html", so NotFound arises only when the table lacks the
  // document itself.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  const EmbeddedAsset* hit = nullptr;
  for (const auto& key : candidates) {
    if ((hit = find(key))) break;
  }
  if (!hit) return Unexpected(AssetError{AssetError::Kind::NotFound, path});

  ServedAsset out;
  out.key = std::string(hit->key);
  out.bytes = decompressed(*hit);
  if (!out.bytes) return Unexpected(AssetError{AssetError::Kind::Corrupt, out.key});
  out.mime = std::string(mime_for_path(out.key));
  out.document = out.mime == "text/html";
  out.immutable = is_content_hashed(out.key);
  return out;
}

bool is_content_hashed(std::string_view key) {
  constexpr std::string_view kFolder = "/assets/";
  constexpr std::size_t kHash = 8;
  if (!key.starts_with(kFolder)) return false;
  const std::string_view name = key.substr(kFolder.size());
  const auto dot = name.rfind('.');
  // The dot must be at index 10 or later: one character of name, the dash and eight of hash.
  if (name.find('/') != std::string_view::npos || dot == std::string_view::npos ||
      dot < kHash + 2) {
    return false;
  }
  const std::string_view stem = name.substr(0, dot);
  // The dash is looked up at a fixed place because the hash may contain dashes too. In
  // "app-AbCd1234.js" the stem has 12 characters, so index 12 - 8 - 1 = 3 must be the dash.
  if (stem[stem.size() - kHash - 1] != '-') return false;
  return std::all_of(stem.end() - kHash, stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  // The second byte's range narrows for four lead bytes: E0 and F0 would otherwise admit overlong
  // forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::string percent_decode_utf8(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape that is cut short or has a non-hex digit is kept as it stands, so "%zz" stays
    // "%zz".
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(in[i]);
  }
  // Validation waits until all escapes are decoded, because one character can span several:
  // "%E4%BD%A0" gives three bytes that are valid only together.
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid character right after a bad byte is still kept.
      ++i;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

std::string_view mime_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace vqr::shell
