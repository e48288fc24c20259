/*
 * Supplies what the updater tests need around the updater: shell commands, minisign keys and
 * signatures, gzipped tar packages, installed bundles and an HTTP or HTTPS server on loopback. A
 * test builds a package in memory, signs it with the minisign tool and serves it from a
 * TestServer. TLS servers use certificates from one authority, made with openssl on first use and
 * kept for the whole process, so clients must be given its file. One mutex in each server guards
 * the handlers and the request log, which the test and the server's threads share.
 */
#include "support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <grp.h>
#include <httplib.h>
#include <pwd.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "vqr/test/files.hpp"
#include "vqr/test/loopback_server.hpp"

namespace vqr::updater::testing {
namespace fs = std::filesystem;

// Goes through the shell, so arguments have to pass through quote() first. Returns the command's
// exit status, or -1 if it was ended by a signal or could not be started.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The shell expands nothing inside single quotes, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens the string again. `it's` becomes `'it'\''s'`.
std::string quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Bytes read_bytes(const fs::path& path) {
  const std::string bytes = vqr::test::read_bytes(path);
  return Bytes(bytes.begin(), bytes.end());
}

std::string read_text(const fs::path& path) { return vqr::test::read_bytes(path); }

void write_bytes(const fs::path& path, const Bytes& bytes) {
  vqr::test::write_bytes(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void write_text(const fs::path& path, const std::string& text) {
  vqr::test::write_bytes(path, text);
}

std::string base64(const std::string& text) {
  // The length from this macro includes a closing NUL, which the resize below removes. For "abc"
  // it is 5, and 4 characters remain.
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string unbase64(const std::string& text) {
  // Decoded data is never longer than its base64 text, so this size is enough; `len` then gives
  // the real length, 3 for "YWJj".
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // No characters are listed to be ignored and no end pointer is passed, so a stray newline or
  // trailing text makes the decoding fail instead of being skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("bad base64 in a test");
  out.resize(len);
  return out;
}

// Makes a new key pair in a directory of its own. `-W` leaves the secret key without a password,
// since a prompt would stall the tests.
MinisignKey::MinisignKey() {
  const auto pub = dir_.path() / "k.pub";
  const auto key = dir_.path() / "k.key";
  if (run("minisign -G -W -p " + quote(pub.string()) + " -s " + quote(key.string()) +
          " >/dev/null 2>&1") != 0)
    throw std::runtime_error("minisign -G failed");
  // Encodes the whole public key file, comment line included, and not just the key in it.
  pubkey_ = base64(read_text(pub));
}

// Works on copies of an existing pair, so `dir` may go away afterwards. copy_file throws if either
// file is missing.
MinisignKey::MinisignKey(const fs::path& dir) {
  fs::copy_file(dir / "k.pub", dir_.path() / "k.pub");
  fs::copy_file(dir / "k.key", dir_.path() / "k.key");
  pubkey_ = base64(read_text(dir / "k.pub"));
}

// Minisign signs files and not memory, so the data goes into a temporary directory first. The tool
// writes its result beside the input with `.minisig` added, and that whole file is returned as
// base64 before the directory is removed.
std::string MinisignKey::sign(const Bytes& data, bool legacy,
                              const std::string& trusted_comment) const {
  TempDir work;
  const auto file = work.path() / "package.tar.gz";
  write_bytes(file, data);
  std::string cmd = "minisign -S" + std::string(legacy ? " -l" : "") + " -s " +
                    quote((dir_.path() / "k.key").string()) + " -m " + quote(file.string());
  if (!trusted_comment.empty()) cmd += " -t " + quote(trusted_comment);
  if (run(cmd + " >/dev/null 2>&1") != 0) throw std::runtime_error("minisign -S failed");
  return base64(read_text(file.string() + ".minisig"));
}

TarBuilder& TarBuilder::file(const std::string& path, const std::string& content, int mode) {
  entries_.push_back({path, AE_IFREG, content, "", mode});
  return *this;
}
TarBuilder& TarBuilder::dir(const std::string& path) {
  entries_.push_back({path, AE_IFDIR, "", "", 0755});
  return *this;
}
TarBuilder& TarBuilder::symlink(const std::string& path, const std::string& target) {
  entries_.push_back({path, AE_IFLNK, "", target, 0777});
  return *this;
}
// Stored as a regular file with a link target; build() recognises a hard link by just this
// combination.
TarBuilder& TarBuilder::hardlink(const std::string& path, const std::string& target) {
  entries_.push_back({path, AE_IFREG, "", target, 0644});
  return *this;
}
TarBuilder& TarBuilder::fifo(const std::string& path) {
  entries_.push_back({path, AE_IFIFO, "", "", 0644});
  return *this;
}
// Keeps only the size, so a very large entry takes no memory until build() writes it out in
// blocks.
TarBuilder& TarBuilder::zeros(const std::string& path, std::size_t size) {
  entries_.push_back({path, AE_IFREG, "", "", 0644, size});
  return *this;
}

Bytes TarBuilder::build() const {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Limits the compressed archive to 64 MiB, not the contents. Long runs of zeros shrink to a tiny
  // part of their size, so entries from zeros() may be far larger than this.
  std::vector<char> buffer(64u << 20);
  std::size_t used = 0;
  // Keeps libarchive from padding the last block, so the archive ends where the gzip data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries_) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    const bool hard = e.type == AE_IFREG && !e.link.empty();
    if (hard) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // Links carry no data of their own, so their size must be 0; a declared size has to match what
    // is written below.
    const std::size_t size =
        e.type == AE_IFREG && !hard ? (e.zeros ? e.zeros : e.content.size()) : 0;
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_write_header(a, entry);
    if (e.zeros) {
      std::vector<char> block(1u << 20, 0);
      for (std::size_t left = e.zeros; left > 0;) {
        // The last block may be shorter: for 2.5 MiB the writes are 1, 1 and 0.5 MiB.
        std::size_t n = std::min(left, block.size());
        archive_write_data(a, block.data(), n);
        left -= n;
      }
    } else if (size) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes out what the gzip filter still holds, so `used` is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

// Puts the JSON together by hand without escaping, so the names must not contain quotes or
// backslashes. Entries `a` and `b` give `["a", "b"]`.
std::string bundle_marker(const std::vector<std::string>& entries, const std::string& id,
                          const std::string& updates) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "\"" : ", \"") + e + "\"";
  return "{\"entries\": [" + list + "], \"id\": \"" + id + "\", \"updates\": \"" + updates +
         "\"}\n";
}

// `marker` ends up in the launcher script, which lets a test see which of two packages with the
// same version was installed. The symbolic link is there so that an ordinary update covers links
// too.
Bytes bundle_archive(const std::string& version, const std::string& marker) {
  return TarBuilder()
      .file("vqr_desktop", "#!/bin/sh\necho " + marker + "\n", 0755)
      .file("version", version + "\n")
      .symlink("current", "version")
      .file("bundle.json", bundle_marker({"current", "version", "vqr_desktop"}))
      .build();
}

// Runs `body` without root's rights, since root passes most permission checks. For an ordinary
// user it runs in this process; for root it runs in a forked child, so changes it makes to memory
// are lost and only the exit status comes back. The result is -1 if the preparation fails and 125
// if the child can't drop its rights.
int as_ordinary_user(const std::vector<fs::path>& give, const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  const passwd* account = ::getpwnam(kTestUser);
  if (!account) {
    run(std::string("useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "
                    "--comment 'Qarvel sandbox test' ") +
        kTestUser + " >/dev/null 2>&1");
    // The result of useradd is not looked at; this second lookup decides whether the account
    // exists.
    account = ::getpwnam(kTestUser);
  }
  if (!account || account->pw_uid == 0) return -1;
  // Copied out at once, because getpwnam returns static storage that a later lookup may overwrite.
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  for (const auto& root : give) {
    std::error_code ec;
    // lchown changes a symbolic link itself and not what it points to, so files outside the given
    // directories keep their owner.
    if (::lchown(root.c_str(), uid, gid) != 0) return -1;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (::lchown(it->path().c_str(), uid, gid) != 0) return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The groups go first, because after setuid the process no longer has the right to change
    // them. The child leaves through _exit, so the parent's exit handlers and buffered output are
    // not run a second time.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is simply repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Differs from bundle_archive in its launcher text and in having no `current` link, so a finished
// update is easy to tell from this state.
void make_installed_bundle(const fs::path& dir, const std::string& version) {
  write_text(dir / "vqr_desktop", "#!/bin/sh\necho old\n");
  write_text(dir / "version", version + "\n");
  write_text(dir / "bundle.json", bundle_marker({"version", "vqr_desktop"}));
}

namespace {

// Makes a certificate authority and a server certificate signed by it. The files live as long as
// the object, because `dir` owns them.
struct Authority {
  TempDir dir;
  std::string ca, cert, key;
  Authority() {
    const auto d = dir.path();
    ca = (d / "ca.pem").string();
    cert = (d / "server.pem").string();
    key = (d / "server.key").string();
    // Clients compare the host with these alternative names, and an address needs an `IP:` entry,
    // since a `DNS:` entry would not match 127.0.0.1.
    write_text(d / "ext.cnf",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    const std::string q = quote(d.string());
    const std::string script =
        "cd " + q +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=vqr-test-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile ext.cnf";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    if (run("(" + script + ") >/dev/null 2>&1") != 0)
      throw std::runtime_error("could not make the test certificates");
  }
};

// Made on first use, and just once even if several threads ask together, as the language
// guarantees for a local static.
Authority& authority() {
  static Authority instance;
  return instance;
}

// A server certificate of the test authority for other names than the usual.
std::pair<std::string, std::string> certificate_for(const std::string& alt_names) {
  static std::mutex mu;
  static std::map<std::string, std::pair<std::string, std::string>> made;
  static TempDir dir;
  // Held while openssl runs, so two callers can't take the same number or make the same
  // certificate twice.
  std::lock_guard lock(mu);
  if (auto it = made.find(alt_names); it != made.end()) return it->second;
  auto& ca = authority();
  // Numbers the files by how many certificates exist so far: s0 for the first set of names, s1 for
  // the next.
  const std::string n = std::to_string(made.size());
  const auto d = dir.path();
  write_text(d / ("ext" + n + ".cnf"),
             "subjectAltName=" + alt_names + "\nbasicConstraints=CA:FALSE\n");
  const std::string ca_key = (ca.dir.path() / "ca.key").string();
  const std::string script =
      "cd " + quote(d.string()) +
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout s" + n +
      ".key -out s" + n + ".csr -subj /CN=other && openssl x509 -req -in s" + n + ".csr -CA " +
      quote(ca.ca) + " -CAkey " + quote(ca_key) + " -CAcreateserial -out s" + n +
      ".pem -days 2 -extfile ext" + n + ".cnf";
  if (run("(" + script + ") >/dev/null 2>&1") != 0)
    throw std::runtime_error("could not make a test certificate");
  // Stored only after success, so names whose certificate failed are tried again on the next call.
  return made[alt_names] = {(d / ("s" + n + ".pem")).string(), (d / ("s" + n + ".key")).string()};
}

}  // namespace

struct TestServer::Impl {
  // Guards `requests` and `handlers`, which the server's threads and the test both use.
  mutable std::mutex mu;
  std::vector<TestRequest> requests;
  std::map<std::string, Handler> handlers;
  // Last, so that it stops serving before what its handler reads goes.
  std::unique_ptr<vqr::test::LoopbackServer> server;
  void serve(const httplib::Request& req, httplib::Response& res);
};

TestServer::TestServer(bool tls) { start(tls, ""); }

TestServer::TestServer(const std::string& alt_names) { start(true, alt_names); }

void TestServer::start(bool tls, const std::string& alt_names) {
  impl_ = std::make_unique<Impl>();
  // One route for every path: the handlers change while the server runs.
  const auto routes = [impl = impl_.get()](httplib::Server& s) {
    // The raw pointer stays valid because the Impl lives on the heap and owns the server that
    // calls this. Only GET is routed.
    s.Get(".*",
          [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); });
  };
  if (tls && alt_names.empty()) {
    auto& ca = authority();
    impl_->server = std::make_unique<vqr::test::LoopbackServer>(routes, ca.cert, ca.key);
  } else if (tls) {
    auto [cert, key] = certificate_for(alt_names);
    impl_->server = std::make_unique<vqr::test::LoopbackServer>(routes, cert, key);
  } else {
    impl_->server = std::make_unique<vqr::test::LoopbackServer>(routes);
  }
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
TestServer::~TestServer() = default;

// Replaces an earlier handler for the same path and takes effect with the next request.
void TestServer::on(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

void TestServer::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  TestRequest request{req.path, {}};
  for (const auto& [name, value] : req.headers) {
    // Names are lowered so that a test can look them up however the client wrote them. If a header
    // is repeated, the later value replaces the earlier one.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    request.headers[lower] = value;
  }
  // Copied under the lock but called after it is released, so a handler that blocks does not hold
  // up other requests, on() or requests().
  Handler handler;
  {
    std::lock_guard lock(mu);
    // Logged before the handler is looked up, so requests that end in 404 or are still waiting for
    // an answer count as well.
    requests.push_back(request);
    auto it = handlers.find(req.path);
    if (it != handlers.end()) handler = it->second;
  }
  TestResponse response;
  if (handler)
    handler(request, response);
  else
    response.status = 404;
  res.status = response.status;
  if (!response.location.empty()) res.set_header("Location", response.location);
  if (response.chunked) {
    // The provider runs after this function has returned and `response` is gone, so the body is
    // kept alive by a shared pointer.
    auto body = std::make_shared<std::string>(response.body);
    res.set_chunked_content_provider(
        response.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset < body->size()) {
            // Sends at most 64 KiB per call: a body of 150000 bytes goes out as 65536, 65536 and
            // 18928, and the following call ends the stream.
            std::size_t n = std::min<std::size_t>(64 * 1024, body->size() - offset);
            sink.write(body->data() + offset, n);
          } else {
            sink.done();
          }
          return true;
        });
  } else if (!response.body.empty()) {
    res.set_content(response.body, response.content_type);
  }
}

std::string TestServer::origin() const { return impl_->server->origin(); }

int TestServer::port() const { return impl_->server->port(); }

// Returns a copy, so the list does not change under the test while the server goes on logging.
std::vector<TestRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Needs no server; the first call makes the authority if it does not exist yet.
std::string TestServer::ca_file() { return authority().ca; }

}  // namespace vqr::updater::testing
