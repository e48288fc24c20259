#!/usr/bin/env python3
"""What the ledger's local copy costs: the start with the copy shown, and its size on disk.

Usage: bench_ledger_copy.py --app PATH/vqr_desktop --devserver PATH/vqr-devserver
                            --invoke PATH/vqr-invoke [--rows N] [--runs N]

Runs vqr-devserver on 127.0.0.1:8080 (run it in a network namespace of its
own) and vqr_desktop under its own Xvfb through WebKitWebDriver. The agent
logs in once online, so that their store file exists; then `vqr-invoke`, the
host's own commands, copies N of the server's rows (the server's 48 rows,
cloned under new ids; default 300) into the agent's copy, the server refuses
connections, and the application is started --runs times. Prints "name value
unit" lines: the medians from the start of the application to its shell, to
the ledger shown from the copy with all N rows, and (the floor, the same
start with nothing copied) to the ledger's failure; and the store file's
growth per 1,000 copied rows, measured in a store file of its own.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

from vqr_test import desktop as ds
from vqr_test.desktop import wait_for

USER = "bench-copy-agent"
PASSWORD = "bench-Copy 5ecret"


def invoke(binary, env, requests):
    """Runs requests (cmd, args) in one vqr-invoke process; returns the replies in order."""
    lines = "".join(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n"
                    for i, (cmd, args) in enumerate(requests))
    out = subprocess.run([binary], input=lines, capture_output=True, text=True, env=env,
                         check=True, timeout=300).stdout
    replies = {}
    for line in out.splitlines():
        reply = json.loads(line)
        replies[reply["id"]] = reply
    errors = [r for r in replies.values() if "err" in r]
    if errors:
        sys.exit(f"vqr-invoke: {errors[0]}")
    return [replies[i].get("ok") for i in range(len(requests))]


def store_path(env):
    found = [os.path.join(root, "vqr_outbox.sqlite3") for root, _, files in
             os.walk(env["XDG_DATA_HOME"]) if "vqr_outbox.sqlite3" in files]
    if not found:
        sys.exit("the agent's store file was not made")
    return found[0]


def cloned(rows, n, prefix):
    template = list(rows.values())
    return [dict(template[i % len(template)], id=f"{prefix}{i:05d}") for i in range(n)]


def put_rows(binary, env, db, rows):
    batches = [rows[i:i + 100] for i in range(0, len(rows), 100)]
    invoke(binary, env, [("sync_init", {"dbPath": db})] +
           [("mirror_put_rows", {"userId": USER, "rows": b}) for b in batches])


def file_bytes(db):
    return sum(os.path.getsize(p) for p in (db, db + "-wal") if os.path.exists(p))


def start_to(driver, app, done):
    started = time.monotonic()
    driver.start_app(app)
    shell = wait_for("the shell", lambda: driver.script(
        "return !!document.querySelector('#root .app-shell');"), timeout=60, interval=0.02)
    at_shell = time.monotonic() - started
    wait_for("the ledger", lambda: driver.script(done), timeout=60, interval=0.02)
    at_done = time.monotonic() - started
    driver.close_app()
    return shell and at_shell, at_done


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    copy_shown = ("return !!document.querySelector('#root [data-local-copy]') && "
                  f"document.querySelectorAll('.table tbody tr[data-row-id]').length === {args.rows};")
    failure_shown = "return !!document.querySelector('.toast-message');"

    with ds.agent_desk(os.path.abspath(args.devserver), "vqr-bench-copy-", USER, PASSWORD) as (
            env, admin, token):
        server = ds.server_rows(token)
        driver = ds.Driver(env)
        try:
            driver.start_app(os.path.abspath(args.app))
            driver.log_in(token, USER)
            driver.find(".table tbody tr[data-row-id]")
            driver.close_app()
            db = store_path(env)
            # What the online visit copied goes: the floor starts with nothing copied.
            invoke(args.invoke, env, [("sync_init", {"dbPath": db}),
                                      ("mirror_delete_rows", {"userId": USER,
                                                              "ids": list(server)})])
            ds.api_mode(admin, "refuse")
            floor = [start_to(driver, args.app, failure_shown) for _ in range(args.runs)]
            put_rows(args.invoke, env, db, cloned(server, args.rows, "01JBENCHROW"))
            shown = [start_to(driver, args.app, copy_shown) for _ in range(args.runs)]
        finally:
            driver.stop()

        sized = os.path.join(env["XDG_DATA_HOME"], "sized")
        os.makedirs(sized, exist_ok=True)
        sized_env = dict(env, XDG_DATA_HOME=sized)
        invoke(args.invoke, sized_env, [("sync_init", {"dbPath": os.path.join(
            sized, os.path.basename(os.path.dirname(db)), "vqr_outbox.sqlite3")})])
        sized_db = store_path(sized_env)
        empty = file_bytes(sized_db)
        put_rows(args.invoke, sized_env, sized_db, cloned(server, 1000, "01JSIZEROW"))
        per_thousand = file_bytes(sized_db) - empty

    median = lambda xs: statistics.median(xs) * 1000
    print(f"start_to_shell {median([s for s, _ in shown]):.0f} ms")
    print(f"start_to_ledger_copy_{args.rows}_rows {median([d for _, d in shown]):.0f} ms")
    print(f"start_to_ledger_failure_no_copy {median([d for _, d in floor]):.0f} ms")
    print(f"copy_over_floor {median([d for _, d in shown]) - median([d for _, d in floor]):.0f} ms")
    print(f"store_growth_per_1000_rows {per_thousand / 1024:.0f} KiB")


if __name__ == "__main__":
    main()
