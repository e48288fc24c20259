#pragma once

// Seals the customers' cloud-platform passwords before they reach the data
// file. The key lives in its own file beside the database, readable by its
// owner only, so a copied database alone does not give the passwords away.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/api_error.hpp"

namespace vqr::devserver {

class SecretBox {
 public:
  static constexpr std::size_t kKeyBytes = 32;

  // Reads the key file, or creates it with a fresh random key (mode 0600).
  static Result<SecretBox> open_or_create(const std::string& key_path);
  static SecretBox from_key(const std::array<unsigned char, kKeyBytes>& key) {
    return SecretBox(key);
  }

  std::vector<unsigned char> seal(const std::string& plain) const;
  // Empty when the bytes were not sealed with this key or were altered.
  std::optional<std::string> open(const std::vector<unsigned char>& sealed) const;

 private:
  explicit SecretBox(const std::array<unsigned char, kKeyBytes>& key) : key_(key) {}

  std::array<unsigned char, kKeyBytes> key_;
};

}  // namespace vqr::devserver
