/*
 * Serves a signed release from a local HTTPS server and builds updaters that accept it. A test
 * calls publish() first, then core(), and drives check, download and install on the result. The
 * handlers read the package and manifest from the fixture when a request arrives, so a later
 * publish() replaces what is served. Keys are shared by a suite; the server and folders belong to
 * a single test.
 */
#pragma once

// A local release feed over HTTPS and an updater pointed at it.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core.hpp"
#include "support.hpp"

namespace vqr::updater::testing {

class Feed : public ::testing::Test {
 protected:
  // Runs once per suite, so its tests share both key pairs. settings() hands out the public half
  // of key_; other_key_ stays out of it.
  static void SetUpTestSuite() {
    key_ = new MinisignKey();
    other_key_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  // The signature the release tool makes: the trusted comment names the
  // version and the platform.
  static std::string sign_release(const MinisignKey& key, const Bytes& package,
                                  const std::string& version,
                                  const PlatformNames& platform = this_platform(),
                                  bool legacy = false) {
    // For version 0.2.0 the tab-separated fields include "version:0.2.0", which ties the signature
    // to one release and platform.
    return key.sign(package, legacy,
                    "timestamp:1\tfile:p.tar.gz\tversion:" + version +
                        "\ttarget:" + platform.target + "\tarch:" + platform.arch);
  }

  UpdaterSettings settings() {
    UpdaterSettings s;
    // On Linux x86_64 with version 0.1.1 the first address becomes "/linux/x86_64/0.1.1", the path
    // publish() registers.
    s.endpoints = {server_.origin() + "/{{target}}/{{arch}}/{{current_version}}",
                   server_.origin() + "/latest.json"};
    s.pubkey = key_->pubkey();
    s.current_version = "0.1.1";
    s.install_dir = bundle_;
    s.bundle_id = kTestBundleId;
    s.allow_local_addresses = true;
    s.download_dir = downloads_.path();
    // Captures the fixture, so an updater must not log after its test has ended. The lock lets
    // other threads log while logged() searches.
    s.log = [this](LogLevel, const std::string& text) {
      std::lock_guard lock(log_mu_);
      log_.push_back(text);
    };
    return s;
  }
  UpdaterCore core() { return UpdaterCore(settings(), Transport{"", TestServer::ca_file()}); }
  UpdaterCore core(UpdaterSettings s) {
    return UpdaterCore(std::move(s), Transport{"", TestServer::ca_file()});
  }

  // Serves `package` at /pkg and a manifest offering it as `version` at
  // /latest.json; the first endpoint answers 404.
  void publish(const std::string& version, const Bytes& package, const std::string& signature) {
    // Kept in a member because the handler runs after this call has returned.
    package_ = std::string(package.begin(), package.end());
    server_.on("/pkg", [this](const TestRequest&, TestResponse& r) {
      r.body = package_;
      r.content_type = "application/octet-stream";
    });
    manifest_ = {
        {"version", version},
        {"notes", "修复若干问题"},
        {"pub_date", "2026-12-01T08:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server_.origin() + "/pkg"}, {"signature", signature}}}}}};
    server_.on("/linux/x86_64/0.1.1", [](const TestRequest&, TestResponse& r) { r.status = 404; });
    server_.on("/latest.json",
               [this](const TestRequest&, TestResponse& r) { r.body = manifest_.dump(); });
  }

  bool logged(const std::string& text) {
    std::lock_guard lock(log_mu_);
    for (const auto& line : log_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  static MinisignKey* key_;
  static MinisignKey* other_key_;
  TestServer server_;
  TempDir dir_;
  TempDir downloads_;
  // Built from dir_, which therefore has to be declared earlier. The folder itself is not created
  // here.
  std::filesystem::path bundle_ = dir_.path() / "vqr-desktop";
  std::string package_;
  nlohmann::json manifest_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

inline MinisignKey* Feed::key_ = nullptr;
inline MinisignKey* Feed::other_key_ = nullptr;

}  // namespace vqr::updater::testing
