#include "secret_box.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace vqr::sync::detail {
namespace {

constexpr std::string_view kPrefix = "$vqr1$";
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == SecretBox::kKeyBytes);

// Bumped in a forked child, whose copies of the batches below must not hand
// out the nonces the parent hands out too.
std::atomic<unsigned> fork_generation{0};

void count_forks() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { ++fork_generation; }); });
}

// Random nonces drawn from the system in batches: one system call per batch
// instead of one per sealed value. Each thread has its own batch.
void fresh_nonce(unsigned char* nonce) {
  constexpr std::size_t kBatch = 64 * kNonceBytes;
  thread_local std::array<unsigned char, kBatch> pool;
  thread_local std::size_t used = kBatch;
  thread_local unsigned generation = 0;
  if (used == kBatch || generation != fork_generation.load(std::memory_order_relaxed)) {
    generation = fork_generation.load(std::memory_order_relaxed);
    randombytes_buf(pool.data(), pool.size());
    used = 0;
  }
  std::memcpy(nonce, pool.data() + used, kNonceBytes);
  sodium_memzero(pool.data() + used, kNonceBytes);
  used += kNonceBytes;
}

std::string errno_text(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Reads exactly the key's length; anything else is an unusable key file.
std::optional<std::string> read_key(const std::string& path, unsigned char* key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_text("cannot read key file", path);
  struct stat info {};
  std::optional<std::string> error;
  if (::fstat(fd, &info) != 0) {
    error = errno_text("cannot read key file", path);
  } else if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(SecretBox::kKeyBytes)) {
    error = "key file " + path + " is not a " + std::to_string(SecretBox::kKeyBytes) + "-byte key";
  } else {
    std::size_t done = 0;
    while (done < SecretBox::kKeyBytes) {
      const ssize_t n = ::read(fd, key + done, SecretBox::kKeyBytes - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno_text("cannot read key file", path)
                      : "key file " + path + " is shorter than a key";
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return error;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a fresh key into a private temporary file and links it into place,
// so that no reader ever sees a partial key and an existing key is never
// replaced, even when two processes open the store at once.
std::optional<std::string> create_key(const std::string& path) {
  unsigned char fresh[SecretBox::kKeyBytes];
  randombytes_buf(fresh, sizeof fresh);
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) {
    sodium_memzero(fresh, sizeof fresh);
    return errno_text("cannot create key file", path);
  }
  std::optional<std::string> error;
  if (!write_all(fd, fresh, sizeof fresh) || ::fsync(fd) != 0) {
    error = errno_text("cannot write key file", path);
  }
  sodium_memzero(fresh, sizeof fresh);
  ::close(fd);
  if (!error && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    error = errno_text("cannot create key file", path);
  }
  ::unlink(temp.c_str());
  return error;
}

}  // namespace

SecretBox::SecretBox(std::string key_path, std::optional<std::string> key_error)
    : key_path_(std::move(key_path)), key_error_(std::move(key_error)) {}

SecretBox::SecretBox(SecretBox&& other) noexcept
    : key_path_(std::move(other.key_path_)),
      key_error_(std::move(other.key_error_)),
      key_(other.key_) {
  sodium_memzero(other.key_.data(), other.key_.size());
}

SecretBox::~SecretBox() { sodium_memzero(key_.data(), key_.size()); }

SecretBox SecretBox::load_or_create(const std::string& key_path) {
  count_forks();
  if (sodium_init() < 0) return SecretBox(key_path, "the cryptography library failed to start");
  SecretBox box(key_path, std::nullopt);
  if (::access(key_path.c_str(), F_OK) != 0 && errno == ENOENT) {
    if (auto error = create_key(key_path)) {
      box.key_error_ = std::move(error);
      return box;
    }
  }
  box.key_error_ = read_key(key_path, box.key_.data());
  return box;
}

bool SecretBox::looks_sealed(std::string_view text) { return text.starts_with(kPrefix); }

Result<std::string> SecretBox::seal(std::string_view plain, std::string_view associated) const {
  if (key_error_) return Unexpected(SyncError::storage(*key_error_));
  std::vector<unsigned char> box(kNonceBytes + plain.size() + kTagBytes);
  fresh_nonce(box.data());
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      box.data() + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), reinterpret_cast<const unsigned char*>(associated.data()), associated.size(),
      nullptr, box.data(), key_.data());
  const std::size_t b64_size =
      sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  std::string text(kPrefix);
  text.resize(kPrefix.size() + b64_size);
  sodium_bin2base64(text.data() + kPrefix.size(), b64_size, box.data(), box.size(),
                    sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  text.resize(text.size() - 1);  // the encoder's terminating NUL
  return text;
}

Result<std::string> SecretBox::open(std::string_view sealed, std::string_view associated) const {
  if (key_error_) return Unexpected(SyncError::storage(*key_error_));
  if (!looks_sealed(sealed)) return Unexpected(SyncError::storage("value is not sealed"));
  const std::string_view b64 = sealed.substr(kPrefix.size());
  // Passwords are short: their box fits on the stack.
  std::array<unsigned char, 256> small;
  std::vector<unsigned char> large;
  const std::size_t capacity = b64.size() / 4 * 3 + 3;
  unsigned char* box = small.data();
  if (capacity > small.size()) {
    large.resize(capacity);
    box = large.data();
  }
  std::size_t box_size = 0;
  if (sodium_base642bin(box, capacity, b64.data(), b64.size(), nullptr, &box_size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      box_size < kNonceBytes + kTagBytes) {
    return Unexpected(SyncError::storage("sealed value is damaged"));
  }
  std::string plain(box_size - kNonceBytes - kTagBytes, '\0');
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr, box + kNonceBytes,
          box_size - kNonceBytes, reinterpret_cast<const unsigned char*>(associated.data()),
          associated.size(), box, key_.data()) != 0) {
    return Unexpected(SyncError::storage("sealed value does not open with the key in " + key_path_ +
                                         " (another key, or the value was altered)"));
  }
  plain.resize(plain_size);
  return plain;
}

}  // namespace vqr::sync::detail
