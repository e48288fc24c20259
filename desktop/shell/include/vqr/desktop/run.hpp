#pragma once

namespace vqr::desktop {

// Assembles the host (HTTP bridge, SyncState, logging, updater, router,
// context) and runs the main window until the application quits. Returns the
// process's exit status: 0 after a normal quit, 101 when start-up failed (the
// reason is written to standard error). Release builds read no arguments;
// test builds accept the shell's instrumentation flags: "--automation" with
// VQR_AUTOMATION, "--bench-startup", "--bench-hold MS" and "--bench-ipc N"
// with VQR_BENCH_HOOKS.
int run(int argc, char** argv);

}  // namespace vqr::desktop
