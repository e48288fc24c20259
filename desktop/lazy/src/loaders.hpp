#pragma once

// The loaders behind libcurl() and libarchive(), with the soname open so
// that the error path can be tried on a library that is not the one named.

#include "vqr/lazy/archive.hpp"
#include "vqr/lazy/curl.hpp"

namespace vqr::lazy {

// Opens `soname` and resolves every entry; runs nothing in it.
Expected<Curl, LoadError> load_curl(const char* soname);
Expected<Archive, LoadError> load_archive(const char* soname);

}  // namespace vqr::lazy
