#!/usr/bin/env python3
"""Faults of the machine, row by row, against the real host on real file systems.

Usage: fault_table.py VQR_INVOKE

Each row drives vqr-invoke (the host's router and handlers, with the host's
logging) in a home folder of its own while the machine misbehaves: a damaged
or cut outbox, a full disk under the settings file, the outbox and the log, a
read-only data folder, an outbox locked by another process, a key file that
cannot be read or holds no key, a settings file that is not JSON. For each it
checks what the agent is told, that nothing that was there is lost or
changed, that the host keeps answering and that the next edit is stored once
the fault is gone.

The script runs itself in a private mount namespace (unshare -m), so the small
tmpfs and the read-only bind mounts it makes vanish with it. Where the machine
does not allow that, it says so and ends with status 77 (skipped).
"""
import errno
import glob
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
USER = "agent"
NOBODY = 65534
LOG_LIMIT = 40000
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\]\n]+\]\[(ERROR|WARN|INFO)\] ")
FAILURES = []
MOUNTS = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        FAILURES.append(name)


def enter_private_mounts():
    if os.environ.get("VQR_FAULT_TABLE_NS") == "1":
        return
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        print(f"SKIPPED: no private mount namespace here ({probe.stderr.strip()})")
        sys.exit(SKIPPED)
    os.environ["VQR_FAULT_TABLE_NS"] = "1"
    os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable,
                          os.path.abspath(__file__), *sys.argv[1:]])


def mount(*args):
    subprocess.run(["mount", *args], check=True, stderr=subprocess.PIPE)


def tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    mount("-t", "tmpfs", "-o", f"size={size}", "tmpfs", path)
    MOUNTS.append(path)


def unmount_all():
    for path in reversed(MOUNTS):
        subprocess.run(["umount", "-l", path], stderr=subprocess.DEVNULL)


def fill(folder):
    """Writes a file into `folder` until the disk is full; returns its path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    # The last partial page as well.
    with open(path, "ab", buffering=0) as f:
        try:
            while True:
                f.write(b"\0")
        except OSError:
            pass
    return path


class Home:
    """A home folder: data, state (logs) and the host's paths in them."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.data = os.path.join(root, "data")
        self.state = os.path.join(root, "state")

    def env(self):
        return dict(os.environ, HOME=self.root, XDG_DATA_HOME=self.data, XDG_STATE_HOME=self.state)

    def data_dir(self):
        found = [d for d in glob.glob(os.path.join(self.data, "*")) if os.path.isdir(d)]
        return found[0]

    def outbox(self):
        return os.path.join(self.data_dir(), "vqr_outbox.sqlite3")

    def settings(self):
        return os.path.join(self.data_dir(), "vqr_sync_config.json")

    def log_text(self):
        files = glob.glob(os.path.join(self.state, "*", "logs", "*.log"))
        if not files:
            return ""
        with open(files[0], encoding="utf-8", errors="replace") as f:
            return f.read()


class Host:
    """One vqr-invoke with the host's logging; calls are answered one at a time."""

    def __init__(self, binary, home, as_nobody=False):
        command = [binary, "--log"]
        if as_nobody:
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                       *command]
        # The log's console lines go to a file: a pipe nobody reads would stall the host.
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(command, env=home.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.next_id = 0
        # Answered only once the host has made its data folder.
        self.call("sync_set_log_level", {"level": "info"})

    def call(self, cmd, args=None):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"vqr-invoke ended during {cmd} (status {self.proc.wait()})")
        reply = json.loads(line)
        return ("ok", reply["ok"]) if "ok" in reply else ("err", reply["err"])

    def alive(self):
        return self.proc.poll() is None and self.call("sync_get_config")[0] == "ok"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def row(i, password=True):
    payload = {"id": f"R{i}", "note": f"note {i} " + "x" * 200}
    if password:
        payload["cloudPlatformPassword"] = f"pw-{i}"
    return payload


def enqueue(host, i, password=True):
    return host.call("sync_enqueue", {"userId": USER, "op": {"op": "upsert", "id": f"R{i}",
                                                             "payload": row(i, password),
                                                             "baseV": "1"}})


def entries(host):
    kind, listing = host.call("sync_list", {"userId": USER})
    if kind != "ok":
        raise SystemExit(f"sync_list failed: {listing}")
    return {e["seq"]: e for e in listing["entries"]}, listing["unreadable"]


def opened(host, home):
    return host.call("sync_init", {"dbPath": home.outbox()})


def settings_text(sync_enabled, freq, level):
    return ("{\n" f'  "syncEnabled": {json.dumps(sync_enabled)},\n' f'  "syncFreqSec": {freq},\n'
            f'  "logLevel": {json.dumps(level)}\n' "}")


def config(sync_enabled, freq, level):
    return {"config": {"syncEnabled": sync_enabled, "syncFreqSec": freq, "logLevel": level,
                       "theme": "dark"}}


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def damaged_outbox(binary, base, reason, damage, count, at_least):
    home = Home(os.path.join(base, reason))
    host = Host(binary, home)
    opened(host, home)
    for i in range(count):
        enqueue(host, i)
    before, _ = entries(host)
    host.close()
    damage(home.outbox())
    damaged = read(home.outbox(), "rb")

    host = Host(binary, home)
    kind, reply = opened(host, home)
    name = f"{reason} outbox"
    check(f"{name}: opened", kind == "ok" and isinstance(reply, dict), reply)
    if kind != "ok" or not isinstance(reply, dict):
        host.close()
        return
    aside = reply.get("setAside", "")
    check(f"{name}: set aside under a name that says why and when",
          re.fullmatch(re.escape(home.outbox()) + r"\." + reason + r"-\d{8}T\d{6}Z", aside), aside)
    check(f"{name}: the old file is kept as it was",
          os.path.exists(aside) and read(aside, "rb") == damaged)
    after, unreadable = entries(host)
    check(f"{name}: the readable entries are carried over unchanged",
          len(after) >= at_least and unreadable == 0 and reply.get("salvaged") == len(after)
          and all(before.get(seq) == entry for seq, entry in after.items()),
          f"{len(after)} of {len(before)}, reply {reply}")
    check(f"{name}: the log says where the old file is", aside in home.log_text(),
          home.log_text()[-500:])
    kind, seq = enqueue(host, count)
    check(f"{name}: the next edit is stored with a new number",
          kind == "ok" and seq > max(before), seq)
    check(f"{name}: said once", opened(host, home) == ("ok", None))
    check(f"{name}: the host keeps answering", host.alive())
    host.close()


def full_disk(binary, base):
    home = Home(os.path.join(base, "full"))
    tmpfs(home.root, "1m")
    host = Host(binary, home)
    opened(host, home)
    first = host.call("sync_set_config", config(True, 30, "info"))
    for i in range(3):
        enqueue(host, i)
    before, _ = entries(host)
    filler = fill(home.root)

    kind, text = host.call("sync_set_config", config(False, 60, "debug"))
    check("full disk: the settings write is refused with the system's reason",
          first == ("ok", None) and kind == "err" and text.endswith("(os error 28)"), text)
    check("full disk: the old settings file stays whole",
          read(home.settings()) == settings_text(True, 30, "info"))
    check("full disk: no temporary file is left beside it",
          not any(".tmp-" in name for name in os.listdir(home.data_dir())))
    kind, text = enqueue(host, 3)
    check("full disk: an edit is refused with the store's text",
          kind == "err" and text.startswith("本地存储错误: "), text)
    check("full disk: the queued edits stay as they were", entries(host) == (before, 0))
    check("full disk: the host keeps answering", host.alive())

    os.remove(filler)
    check("space again: the settings are written",
          host.call("sync_set_config", config(False, 60, "debug")) == ("ok", None)
          and read(home.settings()) == settings_text(False, 60, "debug"))
    kind, seq = enqueue(host, 3)
    after, _ = entries(host)
    check("space again: the next edit is stored",
          kind == "ok" and len(after) == 4 and all(after[s] == e for s, e in before.items()), seq)
    host.close()


def log_lines_whole(text):
    lines = text.split("\n")
    return lines[-1] == "" and all(LINE.match(line) for line in lines[:-1])


def full_log_disk(binary, base):
    home = Home(os.path.join(base, "log"))
    tmpfs(home.state, "96k")
    host = Host(binary, home)
    opened(host, home)
    # Entries the host cannot read: every listing logs one warning for each.
    with sqlite3.connect(home.outbox()) as db:
        db.executemany("INSERT INTO pending_ops (user_id, op, id, payload_json, local_ts) "
                       "VALUES (?, 'upsert', ?, '{', 0)", [(USER, f"U{i}") for i in range(20)])

    def log_for_a_while(times):
        replies = [host.call("sync_status", {"userId": USER}) for _ in range(times)]
        return all(r == ("ok", {"conflict": 0, "pending": 0, "stuck": 0}) for r in replies)

    def log_size():
        return len(home.log_text().encode())

    answered = log_for_a_while(30)
    check("log: rotation keeps the file within its limit",
          answered and 0 < log_size() <= LOG_LIMIT, log_size())
    # Right after a rotation, so that the next lines go to the full disk
    # rather than into a file begun anew on the space the old one freed.
    while log_size() > LOG_LIMIT // 2:
        log_for_a_while(1)
    filler = fill(home.state)
    answered = log_for_a_while(2)
    text = home.log_text()
    check("log on a full disk: the host keeps answering", answered and host.alive())
    check("log on a full disk: no line is left cut", log_lines_whole(text), text[-300:])
    os.remove(filler)
    answered = log_for_a_while(1)
    text = home.log_text()
    check("space again: logging resumes and says what was lost",
          answered and re.search(r"\[WARN\] \d+ log lines were lost: No space left on device\n",
                                 text) is not None, text[-600:])
    log_for_a_while(30)
    text = home.log_text()
    check("space again: every line whole, the file within its limit",
          log_lines_whole(text) and len(text.encode()) <= LOG_LIMIT)
    host.close()


def read_only_folder(binary, base):
    home = Home(os.path.join(base, "readonly"))
    host = Host(binary, home)
    opened(host, home)
    host.call("sync_set_config", config(True, 30, "info"))
    for i in range(3):
        enqueue(host, i)
    before, _ = entries(host)
    host.close()
    folder = home.data_dir()
    mount("--bind", folder, folder)
    MOUNTS.append(folder)
    mount("-o", "remount,bind,ro", folder)

    host = Host(binary, home)
    check("read-only folder: the outbox opens", opened(host, home) == ("ok", None))
    check("read-only folder: the queued edits are listed", entries(host) == (before, 0))
    kind, text = enqueue(host, 3)
    check("read-only folder: an edit is refused with the store's text",
          kind == "err" and text.startswith("本地存储错误: "), text)
    kind, text = host.call("sync_set_config", config(False, 60, "debug"))
    check("read-only folder: the settings write is refused with the system's reason",
          kind == "err" and text.endswith("(os error 30)"), text)
    check("read-only folder: the settings stay",
          host.call("sync_get_config") == ("ok", {"logLevel": "info", "syncEnabled": True,
                                                  "syncFreqSec": 30}))
    mount("-o", "remount,bind,rw", folder)
    kind, seq = enqueue(host, 3)
    after, _ = entries(host)
    check("writable again: the next edit is stored by the same host",
          kind == "ok" and len(after) == 4 and all(after[s] == e for s, e in before.items()), seq)
    check("writable again: the settings are written",
          host.call("sync_set_config", config(False, 60, "debug")) == ("ok", None))
    host.close()


def locked_outbox(binary, base):
    home = Home(os.path.join(base, "locked"))
    host = Host(binary, home)
    opened(host, home)
    for i in range(2):
        enqueue(host, i)
    before, _ = entries(host)
    other = sqlite3.connect(home.outbox(), isolation_level=None)
    other.execute("BEGIN EXCLUSIVE")
    started = time.monotonic()
    kind, text = enqueue(host, 2)
    waited = time.monotonic() - started
    check("locked outbox: the edit is refused after the busy time-out",
          kind == "err" and "SQLITE_BUSY" in text and text.startswith("本地存储错误: ")
          and waited >= 4.5, f"{text} after {waited:.1f} s")
    check("locked outbox: the host keeps answering", host.alive())
    other.execute("ROLLBACK")
    other.close()
    kind, seq = enqueue(host, 2)
    after, _ = entries(host)
    check("lock released: the next edit is stored, the others unchanged",
          kind == "ok" and len(after) == 3 and all(after[s] == e for s, e in before.items()), seq)
    host.close()


def unreadable_key(binary, base):
    home = Home(tempfile.mkdtemp(prefix="vqr-key-", dir=base))
    os.chmod(home.root, 0o755)
    os.chown(home.root, NOBODY, NOBODY)
    host = Host(binary, home, as_nobody=True)
    opened(host, home)
    for i in range(2):
        enqueue(host, i)
    before, _ = entries(host)
    host.close()
    key = home.outbox() + ".key"
    os.chmod(key, 0)

    host = Host(binary, home, as_nobody=True)
    check("unreadable key: the outbox opens", opened(host, home) == ("ok", None))
    listed, unreadable = entries(host)
    check("unreadable key: entries that need it are kept, not sent without their password",
          listed == {} and unreadable == 2, (listed, unreadable))
    kind, text = enqueue(host, 2)
    check("unreadable key: an edit with a password is refused with the reason",
          kind == "err" and text.startswith("本地存储错误: ") and "Permission denied" in text, text)
    check("unreadable key: the host keeps answering", host.alive())
    os.chmod(key, 0o600)
    kind, seq = enqueue(host, 2)
    after, _ = entries(host)
    check("key readable again: the next edit is stored and every password comes back",
          kind == "ok" and len(after) == 3 and all(after[s] == e for s, e in before.items())
          and after[seq]["payload"] == row(2), seq)
    host.close()


def damaged_key(binary, base):
    home = Home(os.path.join(base, "damaged-key"))
    host = Host(binary, home)
    opened(host, home)
    for i in range(2):
        enqueue(host, i)
    before, _ = entries(host)
    host.close()
    key = home.outbox() + ".key"
    with open(key, "wb") as f:
        f.write(b"short")

    host = Host(binary, home)
    check("damaged key: the outbox opens", opened(host, home) == ("ok", None))
    asides = glob.glob(key + ".damaged-*")
    check("damaged key: it is set aside as it was, and the log says where",
          len(asides) == 1 and read(asides[0], "rb") == b"short" and asides[0] in home.log_text(),
          asides)
    listed, unreadable = entries(host)
    without = {s: dict(e, payload=row(int(e["id"][1:]), password=False)) for s, e in before.items()}
    check("damaged key: the entries are listed, without the passwords it sealed",
          unreadable == 0 and listed == without, listed)
    kind, seq = enqueue(host, 2)
    after, _ = entries(host)
    check("damaged key: the next edit with a password is stored under a new key",
          kind == "ok" and after[seq]["payload"] == row(2), seq)
    host.close()


def settings_not_json(binary, base):
    home = Home(os.path.join(base, "settings"))
    host = Host(binary, home)
    with open(home.settings(), "w") as f:
        f.write("{")
    check("settings not JSON: read as null", host.call("sync_get_config") == ("ok", None))
    check("settings not JSON: the next write replaces it whole",
          host.call("sync_set_config", config(False, 60, "debug")) == ("ok", None)
          and read(home.settings()) == settings_text(False, 60, "debug"))
    check("settings not JSON: the written settings are read back",
          host.call("sync_get_config") == ("ok", {"logLevel": "debug", "syncEnabled": False,
                                                  "syncFreqSec": 60}))
    check("settings not JSON: the host keeps answering", host.alive())
    host.close()


def cut_short(path):
    size = os.path.getsize(path)
    os.truncate(path, size * 3 // 4 + 100)


def bad_header(path):
    with open(path, "r+b") as f:
        f.write(b"this is no db...")


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    enter_private_mounts()
    if os.geteuid() != 0:
        print("SKIPPED: mounting a tmpfs and bind mounts needs root")
        sys.exit(SKIPPED)
    base = tempfile.mkdtemp(prefix="vqr-faults-")
    os.chmod(base, 0o755)  # the unprivileged host of one row passes through it
    try:
        try:
            tmpfs(os.path.join(base, "probe"), "64k")
        except subprocess.CalledProcessError as e:
            print(f"SKIPPED: this machine does not allow a tmpfs mount ({e.stderr.strip()})")
            sys.exit(SKIPPED)
        damaged_outbox(binary, base, "damaged-header", bad_header, 60, 60)
        damaged_outbox(binary, base, "truncated", cut_short, 150, 10)
        full_disk(binary, base)
        full_log_disk(binary, base)
        read_only_folder(binary, base)
        locked_outbox(binary, base)
        unreadable_key(binary, base)
        damaged_key(binary, base)
        settings_not_json(binary, base)
    finally:
        unmount_all()
        shutil.rmtree(base, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} failed: " + ", ".join(FAILURES))
        sys.exit(1)
    print("all rows passed")


if __name__ == "__main__":
    main()
