#!/usr/bin/env python3
"""One running instance per data folder, in the real window.

Usage: desktop_instance_e2e.py VQR_DESKTOP VQR_INVOKE OUT_DIR

A second start of vqr_desktop with the same data folder asks the first to
bring its window forward and ends with status 0, and the first keeps working.
Peers that connect to the first's socket and say nothing do not hold up its
window. A start that finds the folder locked by a process that does not answer ends
with status 1 and a message, without opening the outbox or the log. The test
harness vqr-invoke takes no lock, so tests can still read a data folder a
window holds. Runs its own Xvfb; no session bus, as on the test machines.
"""
import fcntl
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from vqr_test import desktop as ds
from vqr_test.desktop import check


def desktop_processes(binary, home):
    """Pids of vqr_desktop processes that run with `home` as their HOME."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != os.path.realpath(binary):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def log_text(home):
    files = glob.glob(os.path.join(home, "state", "*", "logs", "*.log"))
    if not files:
        return ""
    with open(files[0], encoding="utf-8", errors="replace") as f:
        return f.read()


def second_start(binary, env, timeout=60):
    started = time.monotonic()
    proc = subprocess.run([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout)
    return proc.returncode, proc.stderr, time.monotonic() - started


def harness_reads(invoke, env):
    proc = subprocess.run([invoke], env=env, input=json.dumps(
        {"id": 1, "cmd": "sync_get_config", "args": {}}) + "\n", capture_output=True, text=True,
        timeout=30)
    return proc.stdout.strip()


def main():
    binary, invoke, out = sys.argv[1], sys.argv[2], sys.argv[3]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    home = tempfile.mkdtemp(prefix="vqr-instance-")
    xvfb, display = ds.start_xvfb()
    env = ds.app_env(display, home)
    driver = None
    try:
        driver = ds.Driver(env)
        driver.start_app(binary)
        first = ds.wait_for("the first window", lambda: desktop_processes(binary, home))
        driver.script("window.__firstWindow = true;")

        # Peers that connect to the instance socket and say nothing: the window
        # goes on answering meanwhile, and a later start is answered once
        # they have been let go.
        sock_path = glob.glob(os.path.join(home, "data", "*", "instance.sock"))[0]
        silent = []
        for _ in range(10):
            peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            peer.connect(sock_path)
            silent.append(peer)
        began = time.monotonic()
        answered = driver.script("return 7;")
        check("silent peers on the instance socket do not hold up the window",
              answered == 7 and time.monotonic() - began < 3, time.monotonic() - began)
        status, stderr, took = second_start(binary, env)
        for peer in silent:
            peer.close()
        check("a second start hands over and ends with status 0", status == 0, (status, stderr))
        check("it says so on standard error",
              "its window was brought forward" in stderr and str(first[0]) in stderr, stderr)
        check("one process is left, the first", desktop_processes(binary, home) == first,
              desktop_processes(binary, home))
        check("the first brought its window forward",
              "a second start asked for the window; it was brought forward" in log_text(home),
              log_text(home)[-500:])
        reply = driver.call("POST", "/execute/async", {"script": ds.ASYNC % (
            "return await window.__VQR_SHELL__.invoke('sync_get_config', {});"), "args": []})
        same_page = driver.script("return window.__firstWindow === true;")
        check("the first keeps working", same_page and reply == {
            "ok": {"logLevel": "info", "syncEnabled": True, "syncFreqSec": 30}}, (same_page, reply))
        check("the test harness still reads the folder the window holds",
              harness_reads(invoke, env) == '{"id":1,"ok":{"logLevel":"info","syncEnabled":true,'
                                            '"syncFreqSec":30}}')
        driver.screenshot(os.path.join(out, "after-second-start.png"))
        driver.close_app()
        ds.wait_for("the first to end", lambda: not desktop_processes(binary, home), timeout=30)

        # A process that holds the folder's lock and answers nobody.
        quiet = tempfile.mkdtemp(prefix="vqr-instance-quiet-")
        quiet_env = ds.app_env(display, quiet)
        bundle = os.path.basename(glob.glob(os.path.join(home, "data", "*"))[0])
        data = os.path.join(quiet, "data", bundle)
        os.makedirs(data)
        with open(os.path.join(data, "instance.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            lock.write(f"{os.getpid()}\n")
            lock.flush()
            status, stderr, took = second_start(binary, quiet_env)
        check("a start that finds the folder held and unanswered ends with status 1",
              status == 1 and f"another process ({os.getpid()}) holds {data}" in stderr,
              (status, stderr))
        check("it waited for an instance that might be starting, and then no longer",
              5 <= took <= 40, took)
        check("it opened neither the outbox nor the log",
              not glob.glob(os.path.join(data, "vqr_outbox.sqlite3*")) and not log_text(quiet))
        shutil.rmtree(quiet, ignore_errors=True)
    finally:
        if driver:
            driver.stop()
        ds.stop(xvfb)
        shutil.rmtree(home, ignore_errors=True)
    ds.finish()


if __name__ == "__main__":
    main()
