#!/usr/bin/env python3
"""Quitting while the host still works for the page.

Usage: desktop_shutdown_e2e.py VQR_DESKTOP OUT_DIR

vqr_desktop is closed while host commands, a bridge request that is never
answered and a bridge download are in flight; the outbox file is locked by
another process, so that "sync_init" waits out its busy time-out and answers
only after the window has gone. Replies then arrive after the main loop has
ended, from worker threads: the application must drop them and end with status
0, without a sanitizer report and without any reply or event reaching WebKit
off the GTK thread (the shell logs that as an error). Built with ASan, the
binary reports its own faults on standard error, which this test reads.
Runs its own Xvfb and a loopback server on 127.0.0.1:8080.
"""
import http.server
import os
import sqlite3
import shutil
import stat
import sys
import tempfile
import threading
import time

from vqr_test import desktop as ds
from vqr_test.desktop import check

STOP = threading.Event()


class SlowApi(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/hang"):
            STOP.wait(60)
            return
        # A download that is still running when the application quits.
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(64 << 20))
        self.end_headers()
        try:
            while not STOP.is_set():
                self.wfile.write(b"x" * 4096)
                self.wfile.flush()
                time.sleep(0.02)
        except OSError:
            pass

    def log_message(self, *args):
        pass


START_WORK = """
  const [dbPath] = arguments;
  const shell = window.__VQR_SHELL__;
  shell.invoke('sync_init', {dbPath}).catch(() => {});
  const fetch = (url) => shell.invoke('plugin:http|fetch', {method: 'GET', url, headers: [], data: null});
  for (let i = 0; i < 200; i++) {
    shell.invoke(i % 2 ? 'sync_get_config' : 'sync_status', {userId: 'agent'}).catch(() => {});
  }
  shell.invoke('plugin:http|fetch_send', {rid: await fetch('http://127.0.0.1:8080/hang')}).catch(() => {});
  const head = await shell.invoke('plugin:http|fetch_send', {rid: await fetch('http://127.0.0.1:8080/download')});
  window.__received = 0;
  (async () => {
    for (;;) {
      const piece = await shell.invoke('plugin:http|fetch_read_body', {rid: head.rid});
      window.__received += piece.length;
    }
  })().catch(() => {});
  return head.status;
"""

# Sent without waiting, right before the window is closed.
BURST = """
  const shell = window.__VQR_SHELL__;
  for (let i = 0; i < 300; i++) shell.invoke('sync_get_config', {}).catch(() => {});
  shell.invoke('plugin:http|fetch', {method: 'GET', url: 'http://127.0.0.1:8080/hang', headers: [], data: null})
    .then((rid) => shell.invoke('plugin:http|fetch_send', {rid})).catch(() => {});
  return true;
"""


def wrapper(out_dir, binary):
    """A launcher that records the application's exit status and standard error."""
    path = os.path.join(out_dir, "launch.sh")
    with open(path, "w") as f:
        f.write('#!/bin/sh\n"$VQR_REAL_BINARY" "$@" 2>"$VQR_STDERR_FILE"\n'
                'echo $? >"$VQR_STATUS_FILE.part" && mv "$VQR_STATUS_FILE.part" "$VQR_STATUS_FILE"\n')
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def main():
    binary = os.path.abspath(sys.argv[1])
    out_dir = os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    status_file = os.path.join(out_dir, "status")
    stderr_file = os.path.join(out_dir, "stderr.txt")
    for leftover in (status_file, stderr_file):
        if os.path.exists(leftover):
            os.remove(leftover)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 8080), SlowApi)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    xvfb, display = ds.start_xvfb()
    home = tempfile.mkdtemp(prefix="vqr-shutdown-")
    env = ds.app_env(display, home, VQR_REAL_BINARY=binary, VQR_STATUS_FILE=status_file,
                     VQR_STDERR_FILE=stderr_file,
                     ASAN_OPTIONS="detect_leaks=0:halt_on_error=1",
                     UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    # Held until the application has ended.
    # The one path the host accepts for the outbox, made before the host starts.
    data_dir = os.path.join(home, "data", "example.qarvel.desktop")
    os.makedirs(data_dir, mode=0o700)
    outbox = os.path.join(data_dir, "vqr_outbox.sqlite3")
    lock = sqlite3.connect(outbox, isolation_level=None)
    lock.execute("CREATE TABLE IF NOT EXISTS held (x)")
    lock.execute("BEGIN EXCLUSIVE")
    driver = ds.Driver(env)
    try:
        driver.start_app(wrapper(out_dir, binary))
        ds.wait_for("the page's shell object",
                    lambda: driver.script("return !!window.__VQR_SHELL__;"), timeout=60)
        started = driver.call("POST", "/execute/async",
                              {"script": ds.ASYNC % START_WORK, "args": [outbox]})
        check("the download started", started == {"ok": 200}, str(started))
        ds.wait_for("bytes of the download", lambda: driver.script("return window.__received;") > 20000,
                    timeout=30)
        driver.script(BURST)
        driver.close_app()
        ds.wait_for("the application to end", lambda: os.path.exists(status_file), timeout=60)
    finally:
        STOP.set()
        driver.stop()
        lock.close()
        server.shutdown()
        ds.stop(xvfb)
    with open(status_file) as f:
        status = f.read().strip()
    with open(stderr_file, errors="replace") as f:
        errors = f.read()
    log_dir = os.path.join(home, "state")
    log = ""
    for root, _, files in os.walk(log_dir):
        for name in files:
            if name.endswith(".log"):
                with open(os.path.join(root, name), errors="replace") as f:
                    log += f.read()
    shutil.rmtree(home, ignore_errors=True)
    check("the application ended with status 0", status == "0", f"status {status}\n{errors[-3000:]}")
    for marker in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
        check(f"no {marker} report", marker not in errors, errors[-3000:])
    check("nothing reached WebKit off the GTK thread",
          "off the GTK thread" not in log + errors, log[-2000:])
    check("the log was written", "[vqr_desktop_lib][INFO] started" in log, log[-2000:])
    ds.finish()


if __name__ == "__main__":
    main()
