#pragma once

// Work handed to the GTK thread from any thread. Replies and events are
// produced on worker and transfer threads, but WebKit may only be called on
// the thread that runs the main loop. Work is queued only while that loop
// lives: what arrives before open() or after close() is dropped, never run
// on the thread that happens to hold it.

#include <functional>

namespace vqr::shell::main_thread {

// On the GTK thread, before the main loop runs: from now on post() queues.
void open();

// On the GTK thread, after the main loop has ended: queued and later work is
// dropped (destroyed without running).
void close();

// True on the thread that called open().
bool is_current();

// Runs `fn` later on the GTK thread, from its main loop, while the loop is
// open; otherwise destroys it unrun. Safe from any thread.
void post(std::function<void()> fn);

// post() for work that calls WebKit: should it ever run off the GTK thread,
// WebKit is left alone and the log names `what`.
void post_checked(const char* what, std::function<void()> fn);

}  // namespace vqr::shell::main_thread
