#include "unpack.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vqr/lazy/archive.hpp"

namespace vqr::updater {
namespace {

struct ReadDeleter {
  const lazy::Archive* lib;
  void operator()(archive* a) const { lib->read_free(a); }
};
struct WriteDeleter {
  const lazy::Archive* lib;
  void operator()(archive* a) const { lib->write_free(a); }
};

Error package_error(std::string text) { return make_error(ErrorKind::kPackage, std::move(text)); }

// libarchive leaves the error text unset for some failures.
std::string reason(const char* text) { return text ? text : "no reason given"; }

Error unsafe(std::string_view path, std::string_view why) {
  return package_error("the update package holds an entry that cannot be unpacked safely (" +
                       std::string(why) + "): " + std::string(path));
}

// Components of a relative path, "." dropped; nothing when it is absolute or
// climbs with "..".
bool relative_components(std::string_view path, std::vector<std::string_view>& out) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == path.npos ? path.npos : slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == path.npos) break;
    start = slash + 1;
  }
  return true;
}

// A link target may only climb ("..") before it descends, and must not climb
// above `dest`. The folders a link lives in are real folders (nothing is
// written through a link), so its climb ends inside `dest`; every name it then
// descends through is inside `dest` or another link held to the same rule.
// So whatever order links are unpacked in, none resolves outside: a ".." after
// a name could step back out of a link that points elsewhere ("a -> .",
// "up -> a/a/../..").
bool link_stays_inside(const std::vector<std::string_view>& link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(link_path.size()) - 1;
  bool descended = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    std::string_view part =
        target.substr(start, slash == target.npos ? target.npos : slash - start);
    if (part == "..") {
      if (descended || --depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == target.npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

Status unpack_tar_gz(std::span<const std::uint8_t> bytes, const std::filesystem::path& dest,
                     const UnpackLimits& limits) {
  auto loaded = lazy::libarchive();
  if (!loaded) return package_error(loaded.error().display());
  const lazy::Archive& lib = **loaded;
  std::unique_ptr<archive, ReadDeleter> in(lib.read_new(), ReadDeleter{&lib});
  std::unique_ptr<archive, WriteDeleter> out(lib.write_disk_new(), WriteDeleter{&lib});
  if (!in || !out) return package_error("could not start unpacking the update package");
  lib.read_support_filter_gzip(in.get());
  lib.read_support_format_tar(in.get());
  // Our own checks have already turned every path into one below `dest`, so
  // the absolute-path guard is left to them; the rest stay on as a second line.
  lib.write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_TIME);
  if (lib.read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return package_error("the update package is not a gzip tar archive: " +
                         reason(lib.error_string(in.get())));

  std::size_t entries = 0;
  std::size_t written = 0;
  const std::string root = dest.string();
  archive_entry* entry = nullptr;
  while (true) {
    int rc = lib.read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      return package_error("the update package is damaged: " + reason(lib.error_string(in.get())));
    }
    if (entries == 0 && lib.filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
      return package_error("the update package is not gzip-compressed");
    if (++entries > limits.max_entries)
      return package_error("the update package has more than " +
                           std::to_string(limits.max_entries) + " entries");
    const char* raw_path = lib.entry_pathname(entry);
    // A copy: the entry's own text goes away when its path is rewritten below.
    const std::string path = raw_path ? raw_path : "";
    if (path.size() > limits.max_path) return unsafe(path.substr(0, 64), "path too long");
    std::vector<std::string_view> parts;
    if (!relative_components(path, parts)) return unsafe(path, "absolute path or ..");
    if (lib.entry_hardlink(entry) != nullptr) return unsafe(path, "hard link");

    const mode_t type = lib.entry_filetype(entry);
    if (parts.empty()) {
      if (type == AE_IFDIR) continue;  // the archive's "./" is `dest` itself
      return unsafe(path, "empty path");
    }
    if (type == AE_IFLNK) {
      const char* target = lib.entry_symlink(entry);
      if (!target || !link_stays_inside(parts, target)) return unsafe(path, "link leads outside");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return unsafe(path, "not a file, folder or link");
    }

    std::string full = root;
    for (auto part : parts) (full += '/') += part;
    lib.entry_set_pathname(entry, full.c_str());
    // Only permission bits travel: no set-user-id, no sticky bits.
    lib.entry_set_perm(entry, lib.entry_perm(entry) & 0755);
    if (lib.write_header(out.get(), entry) < ARCHIVE_WARN)
      return package_error("could not unpack " + path + ": " + reason(lib.error_string(out.get())));

    if (type == AE_IFREG) {
      const void* block;
      std::size_t size;
      la_int64_t offset;
      while ((rc = lib.read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        written += size;
        if (written > limits.max_bytes)
          return package_error("the update package unpacks to more than " +
                               std::to_string(limits.max_bytes) + " bytes");
        if (lib.write_data_block(out.get(), block, size, offset) < ARCHIVE_OK)
          return package_error("could not write " + path + ": " +
                               reason(lib.error_string(out.get())));
      }
      if (rc != ARCHIVE_EOF) {
        return package_error("the update package is damaged: " +
                             reason(lib.error_string(in.get())));
      }
    }
    if (lib.write_finish_entry(out.get()) < ARCHIVE_WARN)
      return package_error("could not unpack " + path + ": " + reason(lib.error_string(out.get())));
  }
  if (lib.write_close(out.get()) != ARCHIVE_OK)
    return package_error("could not finish unpacking: " + reason(lib.error_string(out.get())));
  return ok_status();
}

}  // namespace vqr::updater
