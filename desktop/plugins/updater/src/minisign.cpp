/*
 * Decodes minisign key and signature files and checks data against them with libsodium. Both kinds
 * arrive as Base64 of the whole file; its second line is Base64 again and holds the binary part.
 * verify_package decodes the signature and passes it to verify, which wants a matching key id,
 * then a valid signature over the data, then a valid global signature over that signature and its
 * trusted comment. A failure on the way is returned as an error, so an ok status means all three
 * held.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace vqr::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init gives 0 the first time and 1 if it was already set up, so only a negative value is
  // a failure; the static runs it once even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict Base64 with padding; whitespace is not skipped.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 1);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an `end` pointer, the decoder stops at the first foreign character and still reports
  // success, so `end` has to be compared with the end of the text to refuse a tail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Lines of the decoded file, each cut at its first '\r' as minisign does.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The `<=` keeps the empty line after a final newline: "a\n" gives "a" and "", so callers test
  // for a minimum count of lines, not an exact one.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    line = line.substr(0, line.find('\r'));
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

Error signature_decode_error(std::string_view signature, std::string_view why) {
  return make_error(ErrorKind::kSignature,
                    "The signature " + std::string(signature) +
                        " could not be decoded, please check if it is a valid base64 string. " +
                        "Reason: " + std::string(why));
}

// A bad key is a fault in the settings, hence kConfig where a bad signature gives kSignature.
Error key_decode_error(std::string_view why) {
  return make_error(ErrorKind::kConfig,
                    "The public key could not be decoded, please check if it is a valid base64 "
                    "string. Reason: " +
                        std::string(why));
}

Error verification_failed() {
  return make_error(ErrorKind::kSignature, "The signature verification failed");
}

}  // namespace

Result<PublicKey> decode_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return key_decode_error("the setting is not Base64 of a public-key file");
  auto lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() < 2) return key_decode_error("a public-key file has two lines");
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return key_decode_error("the key line is not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> decode_signature(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return signature_decode_error(base64_file, "not Base64 of a signature file");
  auto lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() < 4)
    return signature_decode_error(base64_file, "a signature file has four lines");
  auto raw = base64_decode(lines[1]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. 'd' signs the
  // data itself, 'D' its hash.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return signature_decode_error(base64_file, "the signature line is not an Ed25519 signature");
  if (lines[2].compare(0, kTrustedPrefix.size(), kTrustedPrefix) != 0)
    return signature_decode_error(base64_file, "the third line is not a trusted comment");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return signature_decode_error(base64_file, "the global signature is not 64 bytes");
  Signature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // The global signature covers the text after the prefix, so the prefix must not be kept.
  sig.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return verification_failed();
  // A differing id only gives a clearer message early; the signature checks below are what prove
  // the key.
  if (key.key_id != sig.key_id)
    return make_error(ErrorKind::kSignature,
                      "The signature was created with a different key than the one provided");
  int rc;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    rc =
        crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc =
        crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return verification_failed();
  // Binds the comment to this signature: a 20-byte comment makes an 84-byte message, and changing
  // either part fails the check.
  std::vector<std::uint8_t> global_msg(sig.signature.begin(), sig.signature.end());
  global_msg.insert(global_msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_msg.data(), global_msg.size(),
                                  key.key.data()) != 0)
    return verification_failed();
  return ok_status();
}

Status verify_package(const PublicKey& key, std::string_view signature_base64,
                      std::span<const std::uint8_t> data) {
  auto sig = decode_signature(signature_base64);
  if (!sig) return sig.error();
  return verify(key, *sig, data);
}

Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                      std::span<const std::uint8_t> data) {
  auto key = decode_public_key(pubkey_base64);
  if (!key) return key.error();
  return verify_package(*key, signature_base64, data);
}

}  // namespace vqr::updater
