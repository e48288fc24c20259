#pragma once

// The application context of a real installation: the per-user directories
// that GLib reports, under the build's bundle identifier.

#include <filesystem>
#include <memory>

#include "vqr/desktop/app_context.hpp"

namespace vqr::desktop {

class UserDirs final : public AppContext {
 public:
  // data_dir = g_get_user_data_dir()/<bundle id>, log_dir =
  // g_get_user_state_dir()/<bundle id>/logs. GLib reads XDG_DATA_HOME,
  // XDG_STATE_HOME and HOME once per process and caches them. Creates nothing.
  static std::shared_ptr<UserDirs> from_environment();

  UserDirs(std::filesystem::path data_dir, std::filesystem::path log_dir)
      : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {}

  std::filesystem::path data_dir() const override { return data_dir_; }
  std::filesystem::path log_dir() const override { return log_dir_; }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path log_dir_;
};

// The bundle identifier this build was configured with.
const char* bundle_id();

}  // namespace vqr::desktop
