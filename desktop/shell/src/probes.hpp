#pragma once

// Start-up marks and round-trip timing of test builds, as bench/shell reads
// them. A build without VQR_BENCH_HOOKS gets empty inline functions here, so
// release code holds no trace of them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vqr::shell::probes {

// One performance mark the page took, in its own clock: milliseconds since
// the page's time origin.
struct PageMark {
  std::string name;
  double start_ms = 0;
};

#ifdef VQR_BENCH_HOOKS

// Records a mark now. Marks are kept in memory and written only by
// print_marks(), so the path to the first frame does no output of its own.
void mark(std::string_view name, std::string_view detail = {});

void asset_served(std::string_view path, std::size_t bytes);

// Writes every mark so far, then the page's marks placed on the same clock
// (`time_origin_ms` is the page's performance.timeOrigin, Unix milliseconds),
// as lines "vqr-mark: <ms since process start> ms <name> [detail]" on
// standard error.
void print_marks(double time_origin_ms, const std::vector<PageMark>& page);

// Command round trips, GTK thread only: while timing is on, every command's
// arrival is recorded; report_round_trips() prints the intervals between
// arrivals after the first 200 (warm-up) as bench/shell reads them.
void time_commands(bool on);
void command_arrived();
void report_round_trips();

#else

inline void mark(std::string_view, std::string_view = {}) {}
inline void asset_served(std::string_view, std::size_t) {}
inline void command_arrived() {}

#endif

}  // namespace vqr::shell::probes
