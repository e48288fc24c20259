/*
 * Loads or creates a key file and uses the key for libsodium's authenticated secretbox encryption.
 * seal() puts a random nonce in front of its output, and open() reads it back from there, so a
 * sealed value needs nothing but the key to be opened.
 */
#include "store/secret_box.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vqr::devserver {

static_assert(SecretBox::kKeyBytes == crypto_secretbox_KEYBYTES);

namespace {

// Succeeds only if the file holds exactly n bytes: an early end fails in the loop, and the extra
// read must find the end of the file.
bool read_exact(int fd, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  unsigned char extra;
  return ::read(fd, &extra, 1) == 0;
}

bool write_all(int fd, const unsigned char* data, std::size_t n) {
  std::size_t put = 0;
  while (put < n) {
    auto r = ::write(fd, data + put, n - put);
    // A signal may interrupt the call before any byte is written, so it is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    put += static_cast<std::size_t>(r);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

Result<SecretBox> SecretBox::open_or_create(const std::string& key_path) {
  std::array<unsigned char, kKeyBytes> key{};
  int fd = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    bool ok = read_exact(fd, key.data(), key.size());
    ::close(fd);
    // A damaged file is an error, not a reason for a new key, which could not open what was sealed
    // before.
    if (!ok) return fail(ApiError::internal("密钥文件损坏：" + key_path));
    return SecretBox(key);
  }
  if (errno != ENOENT) {
    return fail(ApiError::internal("无法读取密钥文件 " + key_path + "：" + std::strerror(errno)));
  }
  // O_EXCL makes creation fail if another process made the file since the first open, so its key
  // is not overwritten.
  fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(ApiError::internal("无法创建密钥文件 " + key_path + "：" + std::strerror(errno)));
  }
  crypto_secretbox_keygen(key.data());
  bool ok = write_all(fd, key.data(), key.size());
  ::close(fd);
  // Removes the partial file, which the next start would otherwise reject as damaged.
  if (!ok) {
    ::unlink(key_path.c_str());
    return fail(ApiError::internal("无法写入密钥文件 " + key_path));
  }
  return SecretBox(key);
}

// Lays out nonce, tag and ciphertext in one buffer: 3 bytes of text give 24 + 16 + 3 = 43. The
// fresh nonce makes equal texts seal differently.
std::vector<unsigned char> SecretBox::seal(const std::string& plain) const {
  std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 plain.size());
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        out.data(), key_.data());
  return out;
}

std::optional<std::string> SecretBox::open(const std::vector<unsigned char>& sealed) const {
  // Without this check the unsigned subtraction below would wrap to a huge length.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return {};
  std::string plain(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 sealed.data() + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(),
                                 key_.data()) != 0) {
    return {};
  }
  return plain;
}

}  // namespace vqr::devserver
