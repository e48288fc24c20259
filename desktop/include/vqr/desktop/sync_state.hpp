#pragma once

// The host's state for its commands, created once at start and shared by
// every handler until the process ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "vqr/desktop/fifo_mutex.hpp"

namespace vqr::sync {
class SyncEngine;
}

namespace vqr::desktop {

struct SyncState {
  // Empty until the first successful "sync_init", then filled for good. The
  // handle is shared: a command copies it and releases the lock before it
  // touches the database.
  FifoMutex<std::optional<std::shared_ptr<vqr::sync::SyncEngine>>> engine;
  // The last level number recorded by the settings commands. Nothing reads it
  // to steer the logger, whose filter is fixed at start.
  std::atomic<std::uint8_t> log_level{0};
};

}  // namespace vqr::desktop
