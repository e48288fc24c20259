#pragma once

// Seals short secrets with XChaCha20-Poly1305 under a 32-byte key kept in a
// file of its own, so that the store file alone never reveals them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "vqr/sync/engine.hpp"

namespace vqr::sync::detail {

class SecretBox {
 public:
  static constexpr std::size_t kKeyBytes = 32;

  // Reads the key at `key_path`, creating it (mode 0600, random bytes) when
  // the file does not exist. An unusable key file is not fatal here: the
  // box then fails every seal and open with a Storage error naming the file,
  // so entries without secrets stay usable.
  static SecretBox load_or_create(const std::string& key_path);

  ~SecretBox();
  SecretBox(SecretBox&& other) noexcept;
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;
  SecretBox& operator=(SecretBox&&) = delete;

  // Text of the form "<prefix><base64 of nonce, ciphertext and tag>"; the
  // associated data must be given again to open it.
  Result<std::string> seal(std::string_view plain, std::string_view associated) const;
  // Storage when the key is unusable or the text was not sealed by this key
  // with this associated data.
  Result<std::string> open(std::string_view sealed, std::string_view associated) const;

  static bool looks_sealed(std::string_view text);
  const std::string& key_path() const { return key_path_; }

 private:
  SecretBox(std::string key_path, std::optional<std::string> key_error);

  std::string key_path_;
  std::optional<std::string> key_error_;
  std::array<unsigned char, kKeyBytes> key_{};
};

}  // namespace vqr::sync::detail
