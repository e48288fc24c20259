#pragma once

// The install's file work once the package bytes are verified: unpack beside
// the bundle, check what was unpacked, flush it and swap it in. Both the
// user's process and the privileged helper run it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "semver.hpp"
#include "swap.hpp"
#include "unpack.hpp"

namespace vqr::updater {

// The version a bundle says it is, from the file our packaging writes.
Result<SemVer> bundle_version(const std::filesystem::path& bundle);

// Unpacks `bytes` into a fresh folder beside the bundle `parent` holds, requires the bundle it
// holds to be `offered`, newer than `floor` (the highest version running,
// installed or installed before) and marked as the bundle
// `bundle_id`, flushes it to disk and swaps it in. The folder is gone
// afterwards, whatever happened.
Status stage_and_swap(std::span<const std::uint8_t> bytes, const BundleParent& parent,
                      std::string_view bundle_id, const SemVer& offered, const SemVer& floor,
                      const UnpackLimits& limits, const SwapOptions& options);

}  // namespace vqr::updater
