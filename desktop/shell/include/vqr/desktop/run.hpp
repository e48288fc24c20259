#pragma once

namespace vqr::desktop {

// Assembles the host (HTTP bridge, SyncState, logging, updater, router,
// context) and runs the main window until the application quits, then
// returns 0.
//
// A start-up failure does not return: run() writes one line with the reason
// to standard error and ends the process with std::exit(101). Nothing built
// so far is torn down first (services already started are not stopped, the
// window is not destroyed); only static objects are destroyed. The failures,
// in the order they are met:
//   - the thread that builds the context cannot be created, or building the
//     context throws;
//   - a plug-in service cannot start: the HTTP bridge, then logging (its
//     folder or file), then the updater when the build has one;
//   - the main window cannot be opened;
//   - the setup hook fails.
//
// main() answers "--version" and "--help" before calling run()
// (command_line.hpp). Beyond those, release builds read no arguments; test
// builds accept the shell's
// instrumentation flags: "--automation" with VQR_AUTOMATION, "--bench-startup",
// "--bench-hold MS" and "--bench-ipc N" with VQR_BENCH_HOOKS.
int run(int argc, char** argv);

}  // namespace vqr::desktop
