/*
 * Keeps two process-wide records for test runs, named marks and command arrival times, and prints
 * them on request. Marks use the wall clock so that the page's Unix-based times fit on the same
 * line, and a mutex guards them. Arrivals use the monotonic clock, so setting the system time
 * cannot distort an interval; time_commands() empties them, command_arrived() adds to them and
 * report_round_trips() reads them.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "probes.hpp"
#include "vqr/base/mutex.hpp"

namespace vqr::shell::probes {

namespace {

struct Mark {
  std::string name;
  std::string detail;
  std::int64_t real_ns;
};

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Timeline {
  base::Mutex mu;
  const std::int64_t origin_ns = now_ns();
  std::vector<Mark> marks VQR_GUARDED_BY(mu);
};

// Built by the static initialisers, before main(): the closest this process
// gets to its own start.
Timeline& timeline() {
  // Never deleted, so a mark made while the process is exiting still finds its list.
  static Timeline* t = new Timeline();
  return *t;
}
[[maybe_unused]] const bool kStarted = (timeline(), true);

struct RoundTrips {
  bool on = false;
  std::vector<std::int64_t> arrivals;
};

RoundTrips& round_trips() {
  static RoundTrips* r = new RoundTrips();
  return *r;
}

double since_start_ms(std::int64_t real_ns) {
  return static_cast<double>(real_ns - timeline().origin_ns) / 1e6;
}

}  // namespace

void mark(std::string_view name, std::string_view detail) {
  // Read before taking the lock, so waiting for another thread does not count towards the mark's
  // time.
  const std::int64_t at = now_ns();
  Timeline& t = timeline();
  base::MutexLock lock(t.mu);
  t.marks.push_back({std::string(name), std::string(detail), at});
}

void asset_served(std::string_view path, std::size_t bytes) {
  mark("asset-served", std::string(path) + " " + std::to_string(bytes));
}

void print_marks(double time_origin_ms, const std::vector<PageMark>& page) {
  Timeline& t = timeline();
  base::MutexLock lock(t.mu);
  std::fprintf(stderr, "vqr-mark: %.3f ms process-start\n", 0.0);
  for (const Mark& m : t.marks) {
    std::fprintf(stderr, "vqr-mark: %.3f ms %s%s%s\n", since_start_ms(m.real_ns), m.name.c_str(),
                 m.detail.empty() ? "" : " ", m.detail.c_str());
  }
  for (const PageMark& m : page) {
    // With a time origin of 5000 ms and a mark at 12.5 ms, this is 5012500000 ns; a process that
    // started at 4900 ms prints 112.500.
    const auto real_ns = static_cast<std::int64_t>((time_origin_ms + m.start_ms) * 1e6);
    std::fprintf(stderr, "vqr-mark: %.3f ms %s\n", since_start_ms(real_ns), m.name.c_str());
  }
  std::fflush(stderr);
}

void time_commands(bool on) {
  round_trips().on = on;
  round_trips().arrivals.clear();
}

void command_arrived() {
  if (round_trips().on) round_trips().arrivals.push_back(monotonic_ns());
}

// Each interval between two arrivals is one whole round trip, as the floor
// counts it.
void report_round_trips() {
  const auto& arrivals = round_trips().arrivals;
  std::vector<double> rtt_us;
  // The first 200 intervals are dropped: 1200 arrivals leave 999 values, and fewer than 202 leave
  // none.
  for (std::size_t i = 201; i < arrivals.size(); ++i) {
    rtt_us.push_back(static_cast<double>(arrivals[i] - arrivals[i - 1]) / 1e3);
  }
  std::sort(rtt_us.begin(), rtt_us.end());
  // For 999 sorted values, 0.99 picks index 989. An empty list reports -1, which also keeps size()
  // - 1 from wrapping round.
  auto pick = [&](double p) {
    return rtt_us.empty()
               ? -1.0
               : rtt_us[std::min(rtt_us.size() - 1, static_cast<std::size_t>(p * rtt_us.size()))];
  };
  std::printf("ipc_messages %zu count\nipc_rtt_p50 %.3f us\nipc_rtt_p99 %.3f us\n", rtt_us.size(),
              pick(0.5), pick(0.99));
  std::fflush(stdout);
}

}  // namespace vqr::shell::probes
