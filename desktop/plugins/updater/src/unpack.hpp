#pragma once

// Unpacks a gzip-compressed tar held in memory into an empty folder, taking
// only what a bundle needs and nothing that could reach outside the folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "vqr/updater/result.hpp"

namespace vqr::updater {

struct UnpackLimits {
  std::size_t max_bytes = 0;  // file content written, all entries together
  std::size_t max_entries = 0;
  std::size_t max_path = 1024;  // bytes of one entry's path inside the archive
};

// Regular files and directories are unpacked; a symbolic link only when its
// target is relative, stays inside `dest` and has no ".." after a name, so
// that no chain of links leads out either. Hardlinks, devices, FIFOs and
// sockets, absolute paths and ".." are refused. On failure `dest` may hold a
// part of the archive; the caller discards it.
Status unpack_tar_gz(std::span<const std::uint8_t> archive, const std::filesystem::path& dest,
                     const UnpackLimits& limits);

}  // namespace vqr::updater
