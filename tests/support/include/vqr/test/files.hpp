#pragma once

// Whole-file reads and writes for checking what the code under test stored.

#include <filesystem>
#include <string>
#include <string_view>

namespace vqr::test {

// The whole content of a file, or "" when it does not exist: tests compare a
// missing file and an empty one alike.
std::string read_bytes(const std::filesystem::path& path);

// Replaces the file's content with `bytes`, making the folders above it.
// Throws std::runtime_error when the file cannot be written, so that a test
// never goes on with a fixture it did not get.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vqr::test
