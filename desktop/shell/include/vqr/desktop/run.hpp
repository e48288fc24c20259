#pragma once

namespace vqr::desktop {

// Assembles the host (HTTP bridge, SyncState, logging, updater, router,
// context) and runs the main window until the application quits. Returns the
// process's exit status: 0 after a normal quit, 101 when start-up failed (the
// reason is written to standard error). Release builds read no arguments;
// builds with automation accept the instrumentation flags of the shell
// ("--automation", "--bench-startup", "--bench-ipc N").
int run(int argc, char** argv);

}  // namespace vqr::desktop
