#pragma once

// Installing into a folder the user may not write. The package bytes go to a
// small helper run with administrator rights, which trusts nothing it is
// given: it reads the package once, verifies it with its own built-in key,
// and unpacks exactly those bytes into a root-owned folder beside the bundle
// before the swap. Nothing the user can still change is ever installed.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "semver.hpp"
#include "swap.hpp"
#include "unpack.hpp"

namespace vqr::updater {

inline constexpr const char* kHelperName = "vqr-update-helper";
// The helper exits with this plus the failure's ErrorKind, its text on the
// last line of its standard error. 126 and 127 stay the elevation agent's.
inline constexpr int kHelperStatusBase = 64;

// The user's side: writes the package to a private file and runs
// `elevate helper BUNDLE PACKAGE SIGNATURE VERSION`.
Status run_privileged_install(const SwapOptions& options, const std::filesystem::path& bundle,
                              std::span<const std::uint8_t> bytes, std::string_view signature,
                              const SemVer& offered);

struct HelperLimits {
  std::size_t max_package_bytes = 512u << 20;
  UnpackLimits unpack{std::size_t{2} << 30, 100000, 1024};
};

// The helper's side: `args` are BUNDLE PACKAGE SIGNATURE VERSION as given on
// its command line. `own_executable` is the helper's own path: the folder it
// sits in, marked as the bundle `bundle_id`, is the only one it will replace.
Status privileged_install(const std::vector<std::string>& args, std::string_view pubkey_base64,
                          std::string_view bundle_id, const std::filesystem::path& own_executable,
                          const HelperLimits& limits, const SwapOptions& options = {});

}  // namespace vqr::updater
