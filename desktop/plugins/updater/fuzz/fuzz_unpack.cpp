// The tar unpacker on what a package could hold. The first byte chooses the
// form: odd, the rest is given as it is (the gzip layer itself); even, the
// rest is a tar that is gzip-compressed first, so that mutations reach the
// archive's entries. Whatever is unpacked must stay inside the folder: a
// file or link beside it, or a link inside that resolves outside, is a
// finding.

#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "unpack.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> gzip(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<std::uint8_t> out(deflateBound(&z, size) + 32);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Beside the run, one per process, so that runs leave no trail in the
// temporary folder however they end.
const fs::path& scratch() {
  static const fs::path root =
      fs::absolute("vqr-fuzz-unpack." + std::to_string(::getpid()) + ".scratch");
  return root;
}

bool inside(const fs::path& path, const fs::path& dest) {
  const auto rel = path.lexically_relative(dest);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path& root = scratch();
  const fs::path dest = root / "d";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(dest, ec);

  const bool raw = (data[0] & 1) != 0;
  std::vector<std::uint8_t> archive =
      raw ? std::vector<std::uint8_t>(data + 1, data + size) : gzip(data + 1, size - 1);
  const vqr::updater::UnpackLimits limits{1u << 20, 256, 1024};
  (void)vqr::updater::unpack_tar_gz(archive, dest, limits);

  // Nothing beside the folder.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != dest) __builtin_trap();
  }
  // No link inside that leads out of it.
  const fs::path real_dest = fs::canonical(dest, ec);
  if (ec) __builtin_trap();
  for (fs::recursive_directory_iterator it(dest, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::error_code resolve;
    const fs::path target = fs::weakly_canonical(it->path(), resolve);
    if (!resolve && !inside(target, real_dest) && target != real_dest) __builtin_trap();
  }
  fs::remove_all(root, ec);
  return 0;
}
