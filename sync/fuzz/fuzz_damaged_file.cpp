// libFuzzer target for a damaged store file: arbitrary bytes as the whole
// file, read page by page the way a salvage reads one. Whatever the bytes,
// the reading ends, stays within the input and finds no more entries than
// the file has cell pointers (two bytes each).
//
// The seeds are small outboxes of 512-byte pages, whole and damaged; the
// reader tries every page size, so they reach the same code as real files.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "salvage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto reading = vqr::sync::detail::read_damaged_file(bytes);
  if (reading.entries > size / 2) std::abort();
  return 0;
}
