/*
 * Turns the position after which a list continues into opaque text and back. A tag in front of the
 * key names the list, so a cursor from one list is refused by the other. Cursors come back from
 * the client, so decoding checks the key again and gives an empty optional when it does not fit.
 */
#include "http/cursor.hpp"

#include <sodium.h>

#include <charconv>

#include "ledger/ledger_row.hpp"

namespace vqr::devserver {

namespace {

constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
constexpr std::size_t kMaxCursor = 200;

std::string encode(std::string_view plain) {
  std::string out(sodium_base64_ENCODED_LEN(plain.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                    plain.size(), kVariant);
  // ENCODED_LEN counts the terminating NUL: 10 bytes need 14 characters, so out has 15 and is cut
  // to 14.
  out.resize(out.find('\0'));
  return out;
}

std::optional<std::string> decode(std::string_view cursor, std::string_view tag) {
  if (cursor.empty() || cursor.size() > kMaxCursor) return {};
  std::string bin(cursor.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // When end is passed, libsodium stops at a foreign character without an error, so end must be
  // compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), cursor.data(),
                        cursor.size(), nullptr, &len, &end, kVariant) != 0 ||
      end != cursor.data() + cursor.size()) {
    return {};
  }
  bin.resize(len);
  // A tag with nothing after it is refused too.
  if (bin.size() <= tag.size() || bin.compare(0, tag.size(), tag) != 0) return {};
  return bin.substr(tag.size());
}

}  // namespace

std::string encode_ledger_cursor(std::string_view last_id) {
  return encode(std::string("ledger:") + std::string(last_id));
}

std::optional<std::string> decode_ledger_cursor(std::string_view cursor) {
  auto key = decode(cursor, "ledger:");
  if (!key || !is_valid_row_id(*key)) return {};
  return key;
}

std::string encode_elevator_cursor(std::int64_t last_id) {
  return encode("elevator:" + std::to_string(last_id));
}

std::optional<std::int64_t> decode_elevator_cursor(std::string_view cursor) {
  auto key = decode(cursor, "elevator:");
  if (!key) return {};
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(key->data(), key->data() + key->size(), v);
  // Refuses keys such as "12x" and "-5".
  if (ec != std::errc() || ptr != key->data() + key->size() || v < 0) return {};
  return v;
}

}  // namespace vqr::devserver
