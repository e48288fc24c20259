#pragma once

namespace vqr::shell {

// Test-build instrumentation. A build without the switch gets constants in
// place of the fields, so the code behind them is compiled out, not just off:
// release builds have neither.
struct Instrumentation {
#ifdef VQR_AUTOMATION
  bool automation = false;
#else
  static constexpr bool automation = false;
#endif
#ifdef VQR_BENCH_HOOKS
  bool bench_startup = false;
  int bench_hold_ms = 0;  // stay open this long after the first paint
  int bench_ipc = 0;      // round trips of a host command, 0: off
#else
  static constexpr bool bench_startup = false;
  static constexpr int bench_hold_ms = 0;
  static constexpr int bench_ipc = 0;
#endif
};

}  // namespace vqr::shell
