#!/usr/bin/env python3
"""The replay of a full outbox in the real window against its work floor.

Usage: bench_replay.py --app PATH/vqr_desktop --devserver PATH/vqr-devserver
                       [--edits N] [--rounds R]

Runs vqr-devserver on 127.0.0.1:8080 and vqr_desktop (a build with
automation, the `dev` preset) under an Xvfb of its own through
WebKitWebDriver; run it in a network namespace of its own:
  unshare -n sh -c 'ip link set lo up && ip route add default dev lo && python3 ...'

Each round queues N edits (default 100), one per ledger row, in the agent's
outbox through the host's own "sync_enqueue" (as an outage leaves them),
reloads the page so that it reads them back, presses "立即同步" and takes the
time until the server wrote the last of the rows (its own stamp, "updatedAt";
the server is looked at every 50 ms, seldom enough not to slow it). The
floor is the same work without the page, measured in the same run between
the rounds: for each edit, one after another, a durable write of the entry
to an SQLite file in the same data folder, the commit sent straight to the
server, and a durable write of its acknowledgement (SQLite's default journal
and synchronous mode, as the outbox's).

Prints "name value unit" lines: replay_<N>_ms (median over the rounds),
replay_floor_<N>_ms (median over the floor's rounds, one before each round
and one after the last) and replay_<N>_ratio, with the range over the rounds
as "# " lines.
"""
import argparse
import datetime
import http.client
import json
import os
import sqlite3
import statistics
import time

from vqr_test import desktop as ds

USER = "replay-agent"
PASSWORD = "replay-Pa55 word"


def emit(name, value, unit):
    print(f"{name} {value:.3f} {unit}", flush=True)


class Server:
    """The agent's API, a connection per request: the development server answers a request
    on a kept-alive connection some 25 ms late, and the floor is the fastest way."""

    def __init__(self, token):
        self.token = token

    def call(self, method, path, body=None, headers=None):
        data = None if body is None else json.dumps(body).encode()
        conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
        conn.request(method, path, body=data, headers={
            "Authorization": f"Bearer {self.token}", "Content-Type": "application/json",
            **(headers or {})})
        reply = conn.getresponse()
        text = reply.read()
        conn.close()
        if reply.status != 200:
            raise SystemExit(f"{method} {path}: HTTP {reply.status} {text[:200]!r}")
        envelope = json.loads(text)
        if not envelope.get("ok"):
            raise SystemExit(f"{method} {path}: {envelope.get('error')}")
        return envelope["data"]

    def rows(self):
        rows, cursor = [], ""
        while True:
            data = self.call("GET", f"/api/ledger/rows?pageSize=200{cursor}")
            rows += data["rows"]
            if not data.get("meta", {}).get("nextCursor"):
                return rows
            cursor = "&cursor=" + data["meta"]["nextCursor"]

    def versions(self):
        return {r["id"]: str(r["version"]) for r in self.call("GET", "/api/sync/baseline")["rows"]}


def enough_rows(server, n):
    """At least n rows on the server: copies of the first with new ids and companies."""
    rows = server.rows()
    extra = []
    for i in range(len(rows), n):
        row = dict(rows[0], id=f"01JREPLAY{i:04d}", company=f"回放测试单位 {i}", bizNo=f"R-{i:04d}")
        row.pop("version", None)
        extra.append(row)
    if extra:
        server.call("POST", "/api/ledger/rows", {"rows": extra})
    return server.rows()[:n]


def stamp_ms(text):
    """The server's "2027-01-04T16:05:09.123Z" as milliseconds since the epoch."""
    when = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return when.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000


def floor(server, rows, db_path, round_no):
    """One entry after another: store it durably, commit it straight to the server, ack it."""
    db = sqlite3.connect(db_path, isolation_level=None)
    db.execute("PRAGMA synchronous = FULL")
    db.execute("CREATE TABLE IF NOT EXISTS pending (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
               " id TEXT, payload TEXT, fields TEXT, base_v TEXT)")
    versions = server.versions()
    t0 = time.monotonic()
    for row in rows:
        fields = {"note": f"底线 {round_no} {row['id']}"}
        base_v = versions[row["id"]]
        db.execute("BEGIN IMMEDIATE")
        seq = db.execute("INSERT INTO pending (id, payload, fields, base_v) VALUES (?, ?, ?, ?)",
                         (row["id"], json.dumps(row), json.dumps(fields), base_v)).lastrowid
        db.execute("COMMIT")
        op = {"seq": seq, "op": "upsert", "id": row["id"], "payload": dict(row, **fields),
              "baseV": base_v}
        server.call("POST", "/api/sync/commit", {"ops": [op]},
                    {"Idempotency-Key": f"floor-{round_no}:{seq}"})
        db.execute("BEGIN IMMEDIATE")
        db.execute("DELETE FROM pending WHERE seq = ?", (seq,))
        db.execute("COMMIT")
    elapsed = time.monotonic() - t0
    db.close()
    return elapsed * 1000


QUEUE = """
  const [user, entries] = arguments;
  const shell = window.__VQR_SHELL__;
  const seqs = [];
  for (const e of entries) seqs.push(await shell.invoke('sync_enqueue', {userId: user, op: e}));
  return seqs.length;
"""

PRESS = """
  const b = [...document.querySelectorAll('.banner button')]
    .find((e) => e.innerText.includes('立即同步'));
  if (!b || b.disabled) return false;
  b.click();
  return true;
"""


def app_round(driver, server, token, rows, round_no, screen):
    """Queues the edits, lets the page read them back, then times "立即同步" to the server."""
    versions = server.versions()
    entries = [{"op": "upsert", "id": r["id"], "payload": dict(r, version=versions[r["id"]]),
                "baseV": versions[r["id"]], "fields": {"note": f"回放 {round_no} {r['id']}"},
                "onto": None} for r in rows]
    queued = driver.call("POST", "/execute/async", {
        "script": "const done = arguments[arguments.length - 1];"
                  "(async () => {" + QUEUE + "})(...arguments).then(done, (e) => done(String(e)));",
        "args": [USER, entries]}, timeout=120)
    if queued != len(rows):
        raise SystemExit(f"queueing the edits answered {queued!r}")
    driver.log_in(token, USER)
    if screen:
        driver.click_text(".nav-item", screen)
    want = f"{len(rows)} 条修改待同步"
    ds.wait_for(want, lambda: want in driver.script(
        "const b = document.querySelector('.banner'); return b ? b.innerText : '';"), timeout=60,
        interval=0.05)
    ids = [r["id"] for r in rows]
    pressed = time.time()
    ds.wait_for("the button 立即同步", lambda: driver.script(PRESS), timeout=30, interval=0.01)
    t0 = time.monotonic()
    while True:
        # Seldom enough that the looking does not slow the server it looks at.
        time.sleep(0.05)
        now = server.versions()
        if all(now.get(i) != versions[i] for i in ids):
            break
        if time.monotonic() - t0 > 600:
            raise SystemExit("the replay did not reach the server in 10 minutes")
    # The server stamps each row it writes: the last stamp is when it held them all.
    wanted = set(ids)
    last = max(stamp_ms(r["updatedAt"]) for r in server.rows() if r["id"] in wanted)
    elapsed = last / 1000 - pressed
    ds.wait_for("the outbox empty", lambda: "已同步" in driver.script(
        "const b = document.querySelector('.app-topbar .badge'); return b ? b.innerText : '';"),
        timeout=60)
    return elapsed * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--edits", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--screen", default=None,
                    help="the screen shown during the replay (its navigation label); the ledger"
                         " by default")
    args = ap.parse_args()
    with ds.agent_desk(os.path.abspath(args.devserver), "vqr-bench-replay-", USER, PASSWORD) as (
            env, _admin, token):
        server = Server(token)
        rows = enough_rows(server, args.edits)
        floor_db = os.path.join(env["XDG_DATA_HOME"], "replay-floor.sqlite3")
        os.makedirs(env["XDG_DATA_HOME"], exist_ok=True)
        driver = ds.Driver(env, stderr=ds.subprocess.DEVNULL)
        floors, replays = [], []
        try:
            driver.start_app(os.path.abspath(args.app))
            driver.log_in(token, USER)
            for r in range(args.rounds):
                floors.append(floor(server, rows, floor_db, 2 * r))
                replays.append(app_round(driver, server, token, rows, 2 * r + 1, args.screen))
            floors.append(floor(server, rows, floor_db, 2 * args.rounds))
        finally:
            driver.stop()
    n = args.edits
    replay, base = statistics.median(replays), statistics.median(floors)
    emit(f"replay_{n}_ms", replay, "ms")
    emit(f"replay_floor_{n}_ms", base, "ms")
    emit(f"replay_{n}_ratio", replay / base, "x")
    print(f"# replay rounds {', '.join(f'{v:.0f}' for v in replays)} ms;"
          f" floor rounds {', '.join(f'{v:.0f}' for v in floors)} ms")


if __name__ == "__main__":
    main()
