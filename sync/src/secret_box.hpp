#pragma once

// Seals short secrets with XChaCha20-Poly1305 under a 32-byte key kept in a
// file of its own, so that the store file alone never reveals them.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vqr/sync/error.hpp"

namespace vqr::sync::detail {

class SecretBox {
 public:
  static constexpr std::size_t kKeyBytes = 32;

  // Reads the key at `key_path`, creating it (mode 0600, random bytes) when
  // the file does not exist. A key file that is not a key (a regular file of
  // another length) is set aside as "<key_path>.damaged-<UTC time>" and a new
  // key made. A key that cannot be read (access refused, not a regular file)
  // is not fatal here: seal and open then fail with a Storage error naming
  // the file, and try the file again on every call, so they work once it can
  // be read.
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
  // Whether the key can be used now (trying the file again when it could not).
  bool usable() const;

  static bool looks_sealed(std::string_view text);
  const std::string& key_path() const { return key_path_; }
  // Where a damaged key file was moved when this box was made.
  const std::optional<std::string>& damaged_key() const { return damaged_key_; }

 private:
  using Key = std::array<unsigned char, kKeyBytes>;

  explicit SecretBox(std::string key_path);
  // Loads the key into key_ when it is not there; the reason when it cannot.
  std::optional<std::string> load() const;
  // Copies the key into `out` under the lock; the reason when there is none.
  std::optional<std::string> current(Key& out) const;

  std::string key_path_;
  std::optional<std::string> damaged_key_;
  mutable std::mutex mu_;
  mutable std::optional<std::string> key_error_;
  mutable Key key_{};
};

}  // namespace vqr::sync::detail
