// Request paths from the web view reach the asset table unfiltered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vqr/shell/assets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const vqr::shell::AssetTable empty({});
  (void)empty.serve(path);
  (void)vqr::shell::mime_for_path(path);
  (void)vqr::shell::percent_decode_utf8(path);
  return 0;
}
