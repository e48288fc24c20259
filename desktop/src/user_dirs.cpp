#include "vqr/desktop/user_dirs.hpp"

#include <glib.h>

namespace vqr::desktop {

namespace {

std::filesystem::path from_glib(const char* dir) {
  return dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir);
}

}  // namespace

const char* bundle_id() { return VQR_BUNDLE_ID; }

std::shared_ptr<UserDirs> UserDirs::from_environment() {
  std::filesystem::path data = from_glib(g_get_user_data_dir());
  std::filesystem::path state = from_glib(g_get_user_state_dir());
  // An unknown base stays unknown (empty) rather than becoming a relative
  // folder named after the bundle.
  return std::make_shared<UserDirs>(data.empty() ? data : data / VQR_BUNDLE_ID,
                                    state.empty() ? state : state / VQR_BUNDLE_ID / "logs");
}

}  // namespace vqr::desktop
