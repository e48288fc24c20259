#pragma once

#include <filesystem>

namespace vqr::desktop {

// What handlers need to know about the running application. The desktop
// shell and the headless harness each provide one, so the same handlers serve
// both.
class AppContext {
 public:
  virtual ~AppContext() = default;
  // Per-user application data: g_get_user_data_dir()/<bundle id>.
  virtual std::filesystem::path data_dir() const = 0;
  // Per-user logs: g_get_user_state_dir()/<bundle id>/logs.
  virtual std::filesystem::path log_dir() const = 0;
};

}  // namespace vqr::desktop
