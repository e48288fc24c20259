/*
 * Keeps the highest installed version in a small JSON file. `remember_installed` first asks
 * `highest_installed` what is known and writes only to raise it, through a temporary file and a
 * rename, so a reader finds either the old file or the complete new one.
 */
#include "state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vqr::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kStateFile = "state.json";

Error state_error(const fs::path& path) {
  return make_error(ErrorKind::kInstall, "could not save the updater's state in " + path.string());
}

void sync_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<std::optional<SemVer>> highest_installed(const fs::path& state_dir) {
  if (state_dir.empty()) return std::optional<SemVer>{};
  const fs::path file = state_dir / kStateFile;
  auto damaged = [&](const std::string& why) {
    return make_error(ErrorKind::kInstall,
                      "the updater's state file " + file.string() + " is damaged (" + why + ")");
  };
  std::error_code ec;
  // The link itself is tested, so a dangling link counts as present and is reported as damaged,
  // not as a first start.
  if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<SemVer>{};
  std::ifstream in(file);
  if (!in) return damaged("it cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  // Without exceptions, text that does not parse gives a discarded value, which is no object, so
  // an empty or cut-off file fails the next test.
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return damaged("not a JSON object");
  auto it = json.find("highestInstalled");
  if (it == json.end() || !it->is_string()) return damaged("no `highestInstalled` version");
  auto version = parse_semver(it->get<std::string>());
  if (!version) return damaged(version.error().message);
  return std::optional<SemVer>(*version);
}

Status remember_installed(const fs::path& state_dir, const SemVer& version) {
  if (state_dir.empty()) return ok_status();
  // With 1.4.0 remembered, 1.3.0 or 1.4.0 changes nothing. A damaged file makes `known` an error,
  // so control falls through and overwrites it.
  if (auto known = highest_installed(state_dir); known && *known && !(version > **known))
    return ok_status();
  std::error_code ec;
  // A failure here shows up below, when the new file cannot be opened and the stream check fails.
  fs::create_directories(state_dir, ec);
  const fs::path file = state_dir / kStateFile;
  const fs::path fresh = state_dir / (std::string(kStateFile) + ".new");
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << nlohmann::json{{"highestInstalled", version.to_string()}}.dump() << "\n";
    if (!out.flush()) return state_error(state_dir);
  }
  // The contents must reach the disk before the rename makes them current; syncing the folder
  // afterwards makes the rename itself last.
  sync_path(fresh, 0);
  if (std::rename(fresh.c_str(), file.c_str()) != 0) return state_error(state_dir);
  sync_path(state_dir, O_DIRECTORY);
  return ok_status();
}

}  // namespace vqr::updater
