#pragma once

// What the updater tests share: real minisign keys and signatures (Debian's
// minisign), crafted tar.gz archives and a local HTTPS server with its own
// certificate authority. Temporary folders and the loopback servers under it
// come from the test support every test folder uses.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vqr/test/temp_dir.hpp"

namespace vqr::updater::testing {

using Bytes = std::vector<std::uint8_t>;

using vqr::test::TempDir;

// Runs through /bin/sh; returns the exit status (or -1).
int run(const std::string& command);
std::string quote(const std::string& arg);

Bytes read_bytes(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);
void write_text(const std::filesystem::path& path, const std::string& text);
std::string base64(const std::string& text);
std::string unbase64(const std::string& text);

// A key pair made by minisign itself, without a password.
class MinisignKey {
 public:
  MinisignKey();
  // The pair already in `dir` (k.pub, k.key).
  explicit MinisignKey(const std::filesystem::path& dir);
  // Base64 of the public-key file, as the pubkey setting holds it.
  const std::string& pubkey() const { return pubkey_; }
  std::filesystem::path secret_key_file() const { return dir_.path() / "k.key"; }
  // Base64 of the signature file minisign writes for `data`.
  std::string sign(const Bytes& data, bool legacy = false,
                   const std::string& trusted_comment = "") const;

 private:
  TempDir dir_;
  std::string pubkey_;
};

// Builds a gzip tar in memory, entry by entry, exactly as given.
class TarBuilder {
 public:
  TarBuilder& file(const std::string& path, const std::string& content, int mode = 0644);
  TarBuilder& dir(const std::string& path);
  TarBuilder& symlink(const std::string& path, const std::string& target);
  TarBuilder& hardlink(const std::string& path, const std::string& target);
  TarBuilder& fifo(const std::string& path);
  // A regular file of `size` zero bytes (compresses to almost nothing).
  TarBuilder& zeros(const std::string& path, std::size_t size);
  Bytes build() const;

 private:
  struct Entry {
    std::string path;
    int type;
    std::string content;
    std::string link;
    int mode;
    std::size_t zeros = 0;
  };
  std::vector<Entry> entries_;
};

// The ordinary account the release checks run the sandboxed program as,
// made the same way when it is missing.
inline constexpr const char* kTestUser = "vqr-sandbox-test";

// Runs `body` as an account without administrator rights and returns its
// exit status: in this process when it already runs as one, else in a child
// that becomes kTestUser (each of `give` is handed to that account first,
// recursively). -1 when no such account can be had; the caller skips.
int as_ordinary_user(const std::vector<std::filesystem::path>& give,
                     const std::function<int()>& body);

inline constexpr const char* kTestBundleId = "example.qarvel.desktop";

// The marker an install writes into the bundle folder.
std::string bundle_marker(const std::vector<std::string>& entries,
                          const std::string& id = kTestBundleId,
                          const std::string& updates = "self");

// A package as our release tool makes it: vqr_desktop, the version file and
// the marker listing them (and a link to the version file).
Bytes bundle_archive(const std::string& version, const std::string& marker = "new");
// A folder laid out as an installed bundle of `version`, marker included.
void make_installed_bundle(const std::filesystem::path& dir, const std::string& version);

struct TestRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct TestResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool chunked = false;  // send without Content-Length
  std::string location;
};

using Handler = std::function<void(const TestRequest&, TestResponse&)>;

// A server on 127.0.0.1 and an ephemeral port, https (with a certificate of
// the test authority for 127.0.0.1 and localhost) or plain http.
class TestServer {
 public:
  explicit TestServer(bool tls = true);
  // An https server whose certificate, from the test authority, names only
  // `alt_names` (as openssl writes subjectAltName: "DNS:other.example").
  explicit TestServer(const std::string& alt_names);
  // Without this a string literal would pick the bool constructor.
  explicit TestServer(const char* alt_names) : TestServer(std::string(alt_names)) {}
  ~TestServer();
  void on(const std::string& path, Handler handler);
  // "https://127.0.0.1:PORT" (or http://).
  std::string origin() const;
  int port() const;
  std::vector<TestRequest> requests() const;
  static std::string ca_file();

 private:
  void start(bool tls, const std::string& alt_names);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vqr::updater::testing
