/*
 * Reads and writes whole files in binary mode, so that the bytes pass through untranslated.
 */
#include "vqr/test/files.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vqr::test {
namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so an error that shows up only then still sets the stream state
  // tested below.
  out.close();
  if (ec || !out) throw std::runtime_error("cannot write the test file " + path.string());
}

}  // namespace vqr::test
