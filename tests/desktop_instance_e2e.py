#!/usr/bin/env python3
"""One running instance per data folder, in the real window.

Usage: desktop_instance_e2e.py VQR_DESKTOP VQR_INVOKE OUT_DIR

A second start of vqr_desktop with the same data folder asks the first to
bring its window forward and ends with status 0, and the first keeps working.
Peers that connect to the first's socket and say nothing do not hold up its
window. A start that finds the folder locked by a process that does not answer ends
with status 1 and a message, without opening the outbox or the log; so does
one whose data folder another account made, or whose listener runs as
another account. Under the usual umask 022 the window's folders are closed to
other accounts. The test harness vqr-invoke takes no lock, so tests can still
read a data folder a window holds. Runs its own Xvfb; no session bus, as on
the test machines.
"""
import fcntl
import glob
import json
import os
import shutil
import socket
import stat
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


NOBODY = 65534


def open_to_others(home):
    """Paths under the home's data, state and cache folders that another account could read
    or enter: each folder on the way searchable by others, the path itself readable."""
    found = []
    for top in ("data", "state", "cache"):
        for root, dirs, files in os.walk(os.path.join(home, top)):
            for name in dirs + files:
                path = os.path.join(root, name)
                on_the_way, reachable = path, True
                while reachable and os.path.dirname(on_the_way) != os.path.join(home, top):
                    on_the_way = os.path.dirname(on_the_way)
                    reachable = bool(os.stat(on_the_way).st_mode & stat.S_IXOTH)
                if reachable and os.lstat(path).st_mode & stat.S_IROTH:
                    found.append(path)
    return found


def foreign_listener(path):
    """A process of another account listening at `path`, answering every ask as the first
    instance would. The socket file is this account's: only the peer gives it away."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    pid = os.fork()
    if pid == 0:
        os.setgid(NOBODY)
        os.setuid(NOBODY)
        server.listen(4)
        try:
            while True:
                client, _ = server.accept()
                try:
                    client.recv(64)
                    client.sendall(b"presented\n")
                except OSError:
                    pass
                client.close()
        finally:
            os._exit(0)
    server.close()
    return pid


def main():
    binary, invoke, out = sys.argv[1], sys.argv[2], sys.argv[3]
    os.umask(0o022)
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
        bundle = os.path.basename(glob.glob(os.path.join(home, "data", "*"))[0])
        folders = [os.path.join(home, "data", bundle), os.path.join(home, "data", bundle, "webview"),
                   os.path.join(home, "cache", bundle, "webview"),
                   os.path.join(home, "state", bundle, "logs")]
        check("under umask 022 the window's folders are the account's alone",
              all(stat.S_IMODE(os.stat(f).st_mode) == 0o700 for f in folders),
              {f: oct(os.stat(f).st_mode) for f in folders if os.path.exists(f)})
        check("nothing under them is open to other accounts", not open_to_others(home),
              open_to_others(home))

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

        # A shared data home where another account made the folder first.
        shared = tempfile.mkdtemp(prefix="vqr-instance-shared-")
        data = os.path.join(shared, "data", bundle)
        os.makedirs(data)
        os.chown(data, NOBODY, NOBODY)
        status, stderr, took = second_start(binary, ds.app_env(display, shared))
        check("a data folder another account made is refused with status 1",
              status == 1 and f"{data} belongs to another account (uid {NOBODY})" in stderr,
              (status, stderr))
        check("nothing was put into it", os.listdir(data) == [] and took < 5, (os.listdir(data), took))
        shutil.rmtree(shared, ignore_errors=True)

        # The lock held, and a listener of another account that answers.
        planted = tempfile.mkdtemp(prefix="vqr-instance-planted-")
        data = os.path.join(planted, "data", bundle)
        os.makedirs(data, mode=0o700)
        listener = foreign_listener(os.path.join(data, "instance.sock"))
        try:
            with open(os.path.join(data, "instance.lock"), "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                status, stderr, took = second_start(binary, ds.app_env(display, planted))
        finally:
            os.kill(listener, 9)
            os.waitpid(listener, 0)
        check("a listener of another account is not taken for the first instance",
              status == 1 and "did not answer" in stderr, (status, stderr))
        shutil.rmtree(planted, ignore_errors=True)
    finally:
        if driver:
            driver.stop()
        ds.stop(xvfb)
        shutil.rmtree(home, ignore_errors=True)
    ds.finish()


if __name__ == "__main__":
    main()
