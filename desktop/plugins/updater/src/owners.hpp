#pragma once

// Who may change what the updater replaces, or what it runs as root. The
// bundle, the folder it sits in and every folder above it up to / must
// belong to root or to `user` and be writable by no one else: otherwise
// another account could put a folder of its own, with a helper of its own,
// where the next install looks. A folder further up that others may write is
// allowed only with the sticky bit (as /tmp): that keeps them from renaming
// or removing what belongs to root or `user` in it. Every folder is checked
// as it is held open, walking up through "..", not by its name.

#include <sys/types.h>

#include <filesystem>

#include "bundle_parent.hpp"
#include "vqr/updater/result.hpp"

namespace vqr::updater {

// The bundle (a real folder) and every folder from its parent up.
Status check_bundle_owners(const BundleParent& parent, uid_t user);
// Every folder from the bundle's parent up; the bundle may be missing.
Status check_parent_owners(const BundleParent& parent, uid_t user);

// A program run with administrator rights: the file (regular, not a link)
// and every folder from its own up.
Status check_program_owners(const std::filesystem::path& program, uid_t user);

}  // namespace vqr::updater
