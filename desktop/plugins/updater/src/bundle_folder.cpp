/*
 * Decides whether a folder is one the updater may replace. The marker is read through a descriptor
 * with a size cap, parsed into an identifier and a list of top-level names, and the folder's real
 * contents are then compared with that list. A marker fault starts as a phrase without a subject,
 * which each outer layer completes, first with the marker's path and then with which folder is
 * concerned. Nothing here writes to disk or keeps state between calls.
 */
#include "bundle_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

Error folder_error(bool package, const std::string& text) {
  return make_error(package ? ErrorKind::kPackage : ErrorKind::kInstall, text);
}

std::string quoted(const fs::path& p) { return "‹" + p.string() + "›"; }

// Entries are compared with single directory names, so "lib/x", "." or ".." could never match one.
// The marker's own name is refused because the folder listing skips it separately.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name != kBundleMarker &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The marker's bytes, read through a descriptor that refuses a link.
Result<std::string> read_marker_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOFOLLOW turns a link
  // in the marker's place into ELOOP, reported below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return make_error(ErrorKind::kInstall, "is a symbolic link");
    if (err == ENOENT) return make_error(ErrorKind::kInstall, "is missing");
    return make_error(ErrorKind::kInstall, std::string("cannot be read: ") + std::strerror(err));
  }
  struct stat st;
  std::string text;
  // Tests the open descriptor, not the path, so the file checked is the very file read afterwards.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error(ErrorKind::kInstall, "is not a regular file");
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxMarkerBytes) {
    ::close(fd);
    return make_error(ErrorKind::kInstall, "is larger than a marker can be");
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may grow after the size check. Stopping here bounds the text at 65536 bytes plus
    // one 4096-byte read.
    if (text.size() > kMaxMarkerBytes) break;
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<BundleMarker> read_bundle_marker(const fs::path& folder) {
  const fs::path path = folder / kBundleMarker;
  auto text = read_marker_file(path);
  if (!text)
    return make_error(ErrorKind::kInstall,
                      "the bundle marker " + quoted(path) + " " + text.error().message);
  auto invalid = [&](const std::string& why) {
    return make_error(ErrorKind::kInstall,
                      "the bundle marker " + quoted(path) + " is not valid: " + why);
  };
  // The false argument turns exceptions off: broken JSON comes back as a discarded value, tested
  // next.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return invalid("not a JSON object");
  BundleMarker marker;
  const auto id = json.find("id");
  if (id == json.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return invalid("no bundle identifier");
  marker.id = id->get<std::string>();
  const auto entries = json.find("entries");
  if (entries == json.end() || !entries->is_array()) return invalid("no list of entries");
  for (const auto& entry : *entries) {
    if (!entry.is_string() || !plain_name(entry.get_ref<const std::string&>()))
      return invalid("an entry is not a plain name");
    marker.entries.push_back(entry.get<std::string>());
  }
  const auto updates = json.find("updates");
  // A marker without "updates" counts the same as "self"; any value but the two known ones makes
  // the whole marker invalid.
  if (updates != json.end()) {
    if (*updates == "package-manager")
      marker.package_managed = true;
    else if (*updates != "self")
      return invalid("\"updates\" is neither \"self\" nor \"package-manager\"");
  }
  return marker;
}

Result<BundleMarker> check_bundle_folder(const fs::path& folder, std::string_view bundle_id,
                                         bool package) {
  const std::string what = package ? "the update package" : "the installed application";
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0)
    return folder_error(package, what + " is not in a folder that exists: " + quoted(folder));
  if (S_ISLNK(st.st_mode))
    return folder_error(package, "the bundle folder " + quoted(folder) +
                                     " is a symbolic link; updates replace only a real folder");
  if (!S_ISDIR(st.st_mode))
    return folder_error(package, "the bundle folder " + quoted(folder) + " is not a folder");

  // The marker reader reports kInstall whatever folder it looks at, so its error is wrapped anew
  // to give a package's fault the kind kPackage.
  auto marker = read_bundle_marker(folder);
  if (!marker)
    return folder_error(package, what + " is not a bundle folder of its own (" +
                                     marker.error().message +
                                     "); updates replace only such a folder");
  if (marker->id != bundle_id)
    return folder_error(package, what + " belongs to the bundle " + marker->id + ", not " +
                                     std::string(bundle_id) + ": " + quoted(folder));

  // The comparison runs one way: a listed entry that is absent passes, an unlisted one does not.
  // With entries "app" and "version", a folder holding app, bundle.json and notes.txt is refused
  // for notes.txt.
  std::vector<std::string> foreign;
  std::error_code ec;
  // A failed step sets ec and ends the loop, so ec must be tested afterwards or a partial listing
  // would pass as a complete one.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kBundleMarker) continue;
    if (std::find(marker->entries.begin(), marker->entries.end(), name) == marker->entries.end())
      foreign.push_back(name);
  }
  if (ec)
    return folder_error(package,
                        "cannot list the bundle folder " + quoted(folder) + ": " + ec.message());
  if (!foreign.empty()) {
    // Directory order is unspecified; sorting keeps the message the same from run to run.
    std::sort(foreign.begin(), foreign.end());
    std::string names;
    for (const auto& name : foreign) names += (names.empty() ? "" : ", ") + name;
    return folder_error(package, "the bundle folder " + quoted(folder) +
                                     " holds entries that are not the bundle's own: " + names);
  }
  return marker;
}

fs::path running_bundle_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path bundle = exe.parent_path();
  const std::string name = bundle.filename().string();
  // Maps the moved-aside name back: for /opt/.app.previous the name has 13 characters and the
  // suffix 9, so substr(1, 3) gives "app" and the result is /opt/app. The size test demands at
  // least one character between the leading dot and the suffix.
  const std::string suffix = ".previous";
  if (name.size() > suffix.size() + 1 && name.front() == '.' &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    bundle = bundle.parent_path() / name.substr(1, name.size() - suffix.size() - 1);
  return bundle;
}

bool updated_by_package_manager(const fs::path& folder, std::string_view bundle_id) {
  auto marker = read_bundle_marker(folder);
  // A marker that is missing or unreadable simply counts as not package-managed; the error is
  // dropped.
  return marker && marker->id == bundle_id && marker->package_managed;
}

}  // namespace vqr::updater
