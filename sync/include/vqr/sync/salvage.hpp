#pragma once

#include <cstdint>
#include <string>

namespace vqr::sync {

// What opening the store did with a file it found damaged: the file was set
// aside under a name that says why and when, and a fresh file holding what
// could still be read took its place.
struct SalvageReport {
  std::string set_aside;     // absolute path of the damaged file, kept as it was found
  std::string reason;        // "damaged-header", "truncated" or "corrupt"
  std::int64_t entries = 0;  // outbox entries carried into the fresh file
  bool complete = false;     // every table was read to its end
};

}  // namespace vqr::sync
