/*
 * Reads the system clock as milliseconds since the Unix epoch, rounded down.
 */
#include <chrono>

#include "vqr/sync/engine.hpp"

namespace vqr::sync {

std::int64_t now_millis() {
  using namespace std::chrono;
  return floor<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vqr::sync
