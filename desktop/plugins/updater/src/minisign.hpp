#pragma once

// minisign public keys and signatures, as the feed and the settings carry
// them: Base64 of the whole key or signature file.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vqr/updater/result.hpp"

namespace vqr::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": signs BLAKE2b-512 of the data; "Ed": the data itself
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

Result<PublicKey> decode_public_key(std::string_view base64_file);
Result<Signature> decode_signature(std::string_view base64_file);

// Checks, in this order: the key id, the signature over the data, the global
// signature over the signature and the trusted comment.
Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

// Decodes the signature and verifies it under an already decoded key.
Status verify_package(const PublicKey& key, std::string_view signature_base64,
                      std::span<const std::uint8_t> data);

// Decodes both and verifies.
Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                      std::span<const std::uint8_t> data);

}  // namespace vqr::updater
