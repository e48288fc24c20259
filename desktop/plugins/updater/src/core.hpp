#pragma once

// The updater's work without the command layer: check, download, install.
// Each call blocks; the service runs them on threads of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http.hpp"
#include "manifest.hpp"
#include "minisign.hpp"
#include "package_file.hpp"
#include "platform.hpp"
#include "swap.hpp"
#include "vqr/updater/updater.hpp"

namespace vqr::updater {

struct RequestOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;
};

struct CheckOptions : RequestOptions {
  // Replaces {{target}} and the platform keys when set; only one of
  // known_targets() is taken.
  std::string target;
};

// A release newer than the running one, with the package for this machine.
struct Offer {
  Manifest manifest;
  PackageRef package;
  std::string current_version;
};

struct DownloadObserver {
  std::function<void(std::optional<std::uint64_t>)> started;
  std::function<void(std::size_t)> chunk;
  std::function<void()> finished;
};

// What check and install answer for a bundle the system's package manager
// installed: swapping files it owns would corrupt its record of them.
inline Error package_manager_error() {
  return make_error(ErrorKind::kConfig,
                    "this installation is updated by the system's package manager; "
                    "install new versions with it (for example apt)");
}

class UpdaterCore {
 public:
  UpdaterCore(UpdaterSettings settings, Transport transport,
              PlatformNames platform = this_platform());

  const UpdaterSettings& settings() const { return settings_; }

  // Nothing when no newer release is offered.
  Result<std::optional<Offer>> check(const CheckOptions& options) const;

  // The package, kept in a private file and verified against the offer's
  // signature.
  Result<PackageFile> download(const Offer& offer, const RequestOptions& options,
                               const DownloadObserver& observer) const;

  // Verifies the bytes again and swaps their bundle in for the installed one.
  Status install(const Offer& offer, std::span<const std::uint8_t> bytes) const;
  Status install(const Offer& offer, const PackageFile& package) const;

  std::filesystem::path install_dir() const;

  // How the swap may elevate and where tests cut it; logging is filled in.
  void set_swap_options(SwapOptions options) { swap_options_ = std::move(options); }

 private:
  void log(LogLevel level, const std::string& text) const;
  Result<SemVer> version_floor() const;
  std::filesystem::path download_folder() const;
  Status remember(const SemVer& installed) const;

  UpdaterSettings settings_;
  // Decoded once: an unusable key setting fails every command before any request.
  Result<PublicKey> key_;
  Transport transport_;
  PlatformNames platform_;
  SwapOptions swap_options_;
};

}  // namespace vqr::updater
