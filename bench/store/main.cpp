// vqr-bench-store: the outbox store's throughput against raw SQLite, measured
// in one run. Prints `name value unit` lines.
//
//   vqr-bench-store [DIR] [--rounds N] [--inserts N] [--merges N] [--lists N]
//
// Each round measures both sides on fresh files in DIR, taking turns
// operation by operation; the figures are the medians over the rounds.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "floor_store.hpp"
#include "vqr/sync/engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Settings {
  // Empty until main picks a directory: the argument, or a new temporary one.
  std::filesystem::path dir;
  // True when main made the directory itself and may delete it whole.
  bool own_dir = false;
  int rounds = 5;
  int inserts = 200;  // spread over users, 200 each
  int merges = 200;
  int lists = 200;
};

// A ledger row of the size the workbench queues, password included.
json ledger_row(const std::string& id, int version) {
  json row = {{"id", id},
              {"cloudPlatformPassword", "Pw-" + id + "-x7#k2"},
              {"cloudPlatformAccount", "agent-" + id},
              {"amount", 1280.5 + version},
              {"version", version}};
  const char* fields[] = {
      "customerName", "contactName", "contactPhone", "address",      "province",     "city",
      "district",     "agencyName",  "deviceCode",   "deviceModel",  "registerCode", "inspectType",
      "inspectDate",  "reportNo",    "invoiceNo",    "invoiceTitle", "paymentState", "discount",
      "salesman",     "remark",      "createdAt",    "updatedAt",    "commissionNo"};
  // The non-ASCII character makes both sides handle multi-byte UTF-8.
  for (const char* field : fields) row[field] = std::string(field) + "-值-" + id;
  return row;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread: both sides do all their work on it, and on
// a loaded machine it is steadier than the clock on the wall.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes a copy to sort. With 5 values it returns the third, with 4 the mean of the second and
// third. It needs at least one value, which holds because --rounds is raised to 1 or more.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void fail(const vqr::sync::SyncError& error) {
  std::cerr << "store: " << error.display() << "\n";
  std::exit(1);
}

// Seconds per round, on the wall and on the CPU.
struct Series {
  // One entry per round, each the sum over all operations of that round.
  std::vector<double> wall, cpu;
};
struct Times {
  Series insert, merge, list;
};

// Runs inserts, merges and listings in this order on one pair of files. The listings depend on the
// inserts, which fill the queue of u0.
void run_round(const Settings& s, int round, Times& ours, Times& floor) {
  const std::string ours_path = (s.dir / ("ours-" + std::to_string(round) + ".db")).string();
  const std::string floor_path = (s.dir / ("floor-" + std::to_string(round) + ".db")).string();
  auto opened = vqr::sync::SyncEngine::connect_file(ours_path);
  if (!opened) fail(opened.error());
  auto engine = *opened;
  vqr::bench::FloorStore raw(floor_path);

  // Rows are built before the clock starts, so their construction is not measured.
  std::vector<json> rows;
  for (int i = 0; i < s.inserts; ++i) rows.push_back(ledger_row("R" + std::to_string(i), 1));
  // Gives each user at most OUTBOX_LIMIT rows, so no insert meets a full queue. With a limit of
  // 200, row 199 goes to u0 and row 200 to u1.
  auto user_of = [](int i) { return "u" + std::to_string(i / vqr::sync::OUTBOX_LIMIT); };

  // The two sides take turns operation by operation, so that the load of a
  // shared machine falls on both alike.
  auto alternate = [&](int count, const std::function<void(int)>& ours_op,
                       const std::function<void(int)>& floor_op, Series& ours_times,
                       Series& floor_times) {
    // Index 0 is ours and 1 the floor, as in side below.
    double wall[2] = {0, 0}, cpu[2] = {0, 0};
    for (int i = 0; i < count; ++i) {
      // The side that starts changes with each operation and also with each round: operation 0
      // starts with ours in round 0 and with the floor in round 1. Neither side gains from always
      // running second.
      const bool ours_first = (i + round) % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        // When ours goes first, turn 0 gives side 0 and turn 1 gives side 1; otherwise the two are
        // swapped.
        const int side = (turn == 0) == ours_first ? 0 : 1;  // 0: ours
        // The CPU clock is read outside the wall-clock span, so its own cost does not count as
        // wall time.
        const double cpu_start = thread_cpu_seconds();
        const auto start = Clock::now();
        side == 0 ? ours_op(i) : floor_op(i);
        wall[side] += seconds(Clock::now() - start);
        cpu[side] += thread_cpu_seconds() - cpu_start;
      }
    }
    ours_times.wall.push_back(wall[0]);
    ours_times.cpu.push_back(cpu[0]);
    floor_times.wall.push_back(wall[1]);
    floor_times.cpu.push_back(cpu[1]);
  };

  alternate(
      s.inserts,
      [&](int i) {
        auto seq = engine->enqueue_op(user_of(i), vqr::sync::OpKind::Upsert, rows[i]["id"], rows[i],
                                      std::nullopt);
        if (!seq) fail(seq.error());
      },
      [&](int i) { raw.enqueue(user_of(i), rows[i]["id"], rows[i]); }, ours.insert, floor.insert);

  std::vector<json> versions;
  // Every version has the id "M" and differs in amount and version, so each merge has a new body
  // to write.
  for (int i = 0; i < s.merges; ++i) versions.push_back(ledger_row("M", i));
  // User "m" starts with no rows, so the first operation inserts and the later ones find that row
  // as the newest pending one. With 200 operations, 199 are merges.
  alternate(
      s.merges,
      [&](int i) {
        auto seq =
            engine->enqueue_op("m", vqr::sync::OpKind::Upsert, "M", versions[i], std::nullopt);
        if (!seq) fail(seq.error());
      },
      [&](int i) { raw.enqueue("m", "M", versions[i]); }, ours.merge, floor.merge);

  // Both sides add to this count, so the results of the listings are used.
  std::size_t listed = 0;
  alternate(
      s.lists,
      [&](int) {
        auto ops = engine->get_ops("u0");
        if (!ops) fail(ops.error());
        listed += ops->size();
      },
      [&](int) { listed += raw.get_ops("u0").size(); }, ours.list, floor.list);
  // Without a single listed op the timings would mean nothing, so the run fails.
  if (listed == 0) std::exit(1);
}

void print(const char* name, double value, const char* unit) {
  std::printf("%s %.4g %s\n", name, value, unit);
}

}  // namespace

// Exits with 2 on bad usage and 1 on a failed run. Results are printed before the files are
// removed.
int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read it again
    // as a directory.
    auto number = [&](int& target) {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a number\n";
        std::exit(2);
      }
      // atoi yields 0 for text that is not a number, and that is raised to 1. This keeps the
      // divisions and medians below away from zero counts.
      target = std::max(1, std::atoi(argv[++i]));
    };
    if (arg == "--rounds") {
      number(s.rounds);
    } else if (arg == "--inserts") {
      number(s.inserts);
    } else if (arg == "--merges") {
      number(s.merges);
    } else if (arg == "--lists") {
      number(s.lists);
    } else if (!arg.empty() && arg[0] != '-') {
      // If several directories are given, the last one wins.
      s.dir = arg;
    } else {
      std::cerr << "usage: vqr-bench-store [DIR] [--rounds N] [--inserts N] [--merges N] "
                   "[--lists N]\n";
      return 2;
    }
  }
  // The listing reads one user's full queue.
  s.inserts = std::max<int>(s.inserts, vqr::sync::OUTBOX_LIMIT);
  if (s.dir.empty()) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vqr-bench-store-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    s.dir = pattern;
    s.own_dir = true;
  } else {
    std::filesystem::create_directories(s.dir);
  }

  Times ours, floor;
  for (int round = 0; round < s.rounds; ++round) run_round(s, round, ours, floor);

  // The first pass prints wall-clock figures under plain names, the second CPU figures with the
  // suffix, such as insert_ours_cpu.
  for (const char* clock : {"", "_cpu"}) {
    const bool on_cpu = *clock != '\0';
    auto pick = [&](const Series& series) { return median(on_cpu ? series.cpu : series.wall); };
    auto name = [&](const char* base) { return std::string(base) + clock; };
    // Operations per second: 200 inserts in a median round of 0.1 s give 2000.
    const double ours_insert = s.inserts / pick(ours.insert);
    const double floor_insert = s.inserts / pick(floor.insert);
    const double ours_merge = s.merges / pick(ours.merge);
    const double floor_merge = s.merges / pick(floor.merge);
    // Seconds per listing, the inverse of the rates above; 200 listings in 0.4 s give 0.002,
    // printed as 2 ms.
    const double ours_list = pick(ours.list) / s.lists;
    const double floor_list = pick(floor.list) / s.lists;
    print(name("insert_ours").c_str(), ours_insert, "ops/s");
    print(name("insert_floor").c_str(), floor_insert, "ops/s");
    print(name("insert_ratio").c_str(), ours_insert / floor_insert, "x");
    print(name("merge_ours").c_str(), ours_merge, "ops/s");
    print(name("merge_floor").c_str(), floor_merge, "ops/s");
    print(name("merge_ratio").c_str(), ours_merge / floor_merge, "x");
    print(name("get_ops_ours").c_str(), ours_list * 1e3, "ms");
    print(name("get_ops_floor").c_str(), floor_list * 1e3, "ms");
    // Divided the other way round because these are times: 4 ms for ours against 2 ms for the
    // floor gives 0.5. So in every ratio a higher figure favours ours.
    print(name("get_ops_ratio").c_str(), floor_list / ours_list, "x");
  }

  if (s.own_dir) {
    // The error code overload does not throw, so a failed cleanup does not spoil a finished run.
    std::error_code ignored;
    std::filesystem::remove_all(s.dir, ignored);
  } else {
    // A directory named by the user may hold other files, so only the names this run used are
    // removed.
    for (int round = 0; round < s.rounds; ++round) {
      for (const char* side : {"ours-", "floor-"}) {
        const auto base = s.dir / (side + std::to_string(round) + ".db");
        std::filesystem::remove(base);
        // Removing a path that does not exist is not an error, so the floor, which has no key
        // file, needs no special case.
        std::filesystem::remove(base.string() + ".key");
      }
    }
  }
  return 0;
}
