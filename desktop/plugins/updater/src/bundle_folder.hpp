#pragma once

// The bundle folder: the one folder the updater may replace. Installing lays
// the application out in a folder of its own with a marker, bundle.json, that
// names the bundle identifier and every top-level entry the install put there.
// Only a real folder whose marker is a regular file of this bundle, and which
// holds nothing but the listed entries and the marker, is replaced; a shared
// prefix (~/.local, /usr/local) has no marker and is refused untouched.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vqr/updater/result.hpp"

namespace vqr::updater {

inline constexpr std::string_view kBundleMarker = "bundle.json";

struct BundleMarker {
  std::string id;
  std::vector<std::string> entries;  // plain names, without the marker itself
  bool package_managed = false;      // "updates": "package-manager"
};

// Reads `folder`'s marker without following a link in its place. Fails when
// it is missing, a link, not a regular file or not a valid marker.
Result<BundleMarker> read_bundle_marker(const std::filesystem::path& folder);

// Checks that `folder` may be replaced as the bundle `bundle_id`: a real
// folder (not a link to one) with a marker of that identifier, holding
// nothing but the marker's entries. `what` names the folder in the errors
// ("the installed application", "the update package"). Looks only; changes
// nothing. Errors are kInstall for the installed folder's faults and
// kPackage for the package's (`package` true).
Result<BundleMarker> check_bundle_folder(const std::filesystem::path& folder,
                                         std::string_view bundle_id, bool package);

// The folder of the running executable: the bundle folder of an installed
// application. An executable started from the copy an interrupted update moved
// aside still belongs to the folder that copy came from.
std::filesystem::path running_bundle_folder();

// Whether the bundle at `folder` belongs to the system's package manager,
// which then updates it: its marker is this bundle's and says so.
bool updated_by_package_manager(const std::filesystem::path& folder, std::string_view bundle_id);

}  // namespace vqr::updater
