#include "secret_box.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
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

enum class KeyRead { Ok, Unreadable, NotAKey };

// Reads exactly the key's length. A regular file of another length is not a
// key; anything that cannot be read (or is not a regular file) is unreadable.
KeyRead read_key(const std::string& path, unsigned char* key, std::string& why) {
  // Never blocks on a FIFO put in the key's place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    why = errno_text("cannot read key file", path);
    return KeyRead::Unreadable;
  }
  struct stat info {};
  KeyRead result = KeyRead::Ok;
  if (::fstat(fd, &info) != 0) {
    why = errno_text("cannot read key file", path);
    result = KeyRead::Unreadable;
  } else if (!S_ISREG(info.st_mode)) {
    why = "key file " + path + " is not a regular file";
    result = KeyRead::Unreadable;
  } else if (info.st_uid != ::geteuid()) {
    // Whoever owns it can read every password sealed under it.
    why = "key file " + path + " belongs to another account (uid " + std::to_string(info.st_uid) +
          "), not to this one (uid " + std::to_string(::geteuid()) + "), and is not used";
    result = KeyRead::Unreadable;
  } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0) {
    why = errno_text("cannot close the key file to other accounts:", path);
    result = KeyRead::Unreadable;
  } else if (info.st_size != static_cast<off_t>(SecretBox::kKeyBytes)) {
    why = "key file " + path + " is not a " + std::to_string(SecretBox::kKeyBytes) + "-byte key";
    result = KeyRead::NotAKey;
  } else {
    std::size_t done = 0;
    while (done < SecretBox::kKeyBytes) {
      const ssize_t n = ::read(fd, key + done, SecretBox::kKeyBytes - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = n < 0 ? errno_text("cannot read key file", path)
                    : "key file " + path + " is shorter than a key";
        result = n < 0 ? KeyRead::Unreadable : KeyRead::NotAKey;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return result;
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Renames the damaged key to a free "<path>.damaged-<UTC time>[-n]"; the new
// name, or nothing when it cannot be moved.
std::optional<std::string> set_aside(const std::string& path) {
  const std::string base = path + ".damaged-" + utc_stamp();
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (::link(path.c_str(), aside.c_str()) == 0) {
      ::unlink(path.c_str());
      return aside;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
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

SecretBox::SecretBox(std::string key_path) : key_path_(std::move(key_path)) {}

SecretBox::SecretBox(SecretBox&& other) noexcept
    : key_path_(std::move(other.key_path_)),
      damaged_key_(std::move(other.damaged_key_)),
      key_error_(std::move(other.key_error_)),
      key_(other.key_) {
  sodium_memzero(other.key_.data(), other.key_.size());
}

SecretBox::~SecretBox() { sodium_memzero(key_.data(), key_.size()); }

SecretBox SecretBox::load_or_create(const std::string& key_path) {
  count_forks();
  SecretBox box(key_path);
  if (sodium_init() < 0) {
    box.key_error_ = "the cryptography library failed to start";
    return box;
  }
  std::string why;
  if (::access(key_path.c_str(), F_OK) == 0 &&
      read_key(key_path, box.key_.data(), why) == KeyRead::NotAKey) {
    // Nothing sealed under it could be opened any more, and every new edit
    // with a password would be refused: a new key lets the agent go on,
    // and the old file is kept for whoever looks into it.
    box.damaged_key_ = set_aside(key_path);
  }
  std::lock_guard lock(box.mu_);
  box.key_error_ = "not loaded";
  box.key_error_ = box.load();
  return box;
}

std::optional<std::string> SecretBox::load() const {
  if (!key_error_) return std::nullopt;
  if (::access(key_path_.c_str(), F_OK) != 0 && errno == ENOENT) {
    if (auto error = create_key(key_path_)) return error;
  }
  std::string why;
  if (read_key(key_path_, key_.data(), why) != KeyRead::Ok) {
    sodium_memzero(key_.data(), key_.size());
    return why;
  }
  return std::nullopt;
}

std::optional<std::string> SecretBox::current(Key& out) const {
  std::lock_guard lock(mu_);
  if (key_error_) key_error_ = load();
  if (key_error_) return key_error_;
  out = key_;
  return std::nullopt;
}

bool SecretBox::usable() const {
  Key key;
  const bool ok = !current(key);
  sodium_memzero(key.data(), key.size());
  return ok;
}

bool SecretBox::looks_sealed(std::string_view text) { return text.starts_with(kPrefix); }

Result<std::string> SecretBox::seal(std::string_view plain, std::string_view associated) const {
  Key key;
  if (auto error = current(key)) return Unexpected(SyncError::storage(*error));
  std::vector<unsigned char> box(kNonceBytes + plain.size() + kTagBytes);
  fresh_nonce(box.data());
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      box.data() + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), reinterpret_cast<const unsigned char*>(associated.data()), associated.size(),
      nullptr, box.data(), key.data());
  sodium_memzero(key.data(), key.size());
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
  if (!looks_sealed(sealed)) return Unexpected(SyncError::storage("value is not sealed"));
  Key key;
  if (auto error = current(key)) return Unexpected(SyncError::storage(*error));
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
    sodium_memzero(key.data(), key.size());
    return Unexpected(SyncError::storage("sealed value is damaged"));
  }
  std::string plain(box_size - kNonceBytes - kTagBytes, '\0');
  unsigned long long plain_size = 0;
  const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr, box + kNonceBytes,
      box_size - kNonceBytes, reinterpret_cast<const unsigned char*>(associated.data()),
      associated.size(), box, key.data());
  sodium_memzero(key.data(), key.size());
  if (opened != 0) {
    return Unexpected(SyncError::storage("sealed value does not open with the key in " + key_path_ +
                                         " (another key, or the value was altered)"));
  }
  plain.resize(plain_size);
  return plain;
}

}  // namespace vqr::sync::detail
