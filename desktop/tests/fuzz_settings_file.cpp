// libFuzzer target for the settings file: arbitrary bytes as the file's
// content, read the way sync_get_config reads it. The read ends with text or
// a typed failure; text is UTF-8 of at most the file limit; a record taken
// from it, written back and read again, is the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "settings/config_file.hpp"

namespace {

const std::filesystem::path& settings_path() {
  // One fixed folder under the working directory: libFuzzer ends without
  // running exit handlers, so nothing could clean up a fresh one per run.
  static const std::filesystem::path path = [] {
    const auto root = std::filesystem::current_path() / "fuzz_settings_file.work";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root / "vqr_sync_config.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vqr::desktop;
  const auto& path = settings_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto text = read_config_file(path);
  if (!text) {
    if (text.error().display().empty()) std::abort();
    return 0;
  }
  if (text->size() > kConfigFileLimit || text->size() != size) std::abort();
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto config = sync_config_from_json(value);
  if (!config) return 0;
  if (!write_config_file(path, *config)) std::abort();
  auto again = read_config_file(path);
  if (!again || *again != config_file_text(*config)) std::abort();
  auto reread = sync_config_from_json(nlohmann::json::parse(*again));
  if (!reread || *reread != *config) std::abort();
  return 0;
}
