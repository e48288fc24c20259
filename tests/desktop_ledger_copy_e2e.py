#!/usr/bin/env python3
"""The ledger from the agent's local copy in the real window, and its return to the server.

Usage: desktop_ledger_copy_e2e.py VQR_DESKTOP VQR_DEVSERVER OUT_DIR

Runs vqr-devserver on 127.0.0.1:8080 with its test-admin routes and
vqr_desktop under its own Xvfb through WebKitWebDriver. Online, the agent
loads three pages of the ledger; every row seen is kept in the agent's store
file under their name only, without the cloud platform's password. The
application is closed, the server refuses connections, and the application
starts again: the ledger shows every row seen with the line "数据更新于 …
（本机副本）", the cards say they count the copy, the badge says 离线, and an
edit of a copied row is queued against the copy's version. The server
accepts connections again: with no click the edit reaches it within 10 s,
and the ledger then shows the server's rows. Leaves screenshots in OUT_DIR.
Talks to 127.0.0.1 only.
"""
import glob
import json
import os
import re
import sqlite3
import sys
import time

from vqr_test import desktop as ds
from vqr_test.desktop import badge, check, wait_for

USER = "ledger-copy-agent"
PASSWORD = "ledger-Copy 5ecret"
NOTE = re.compile(r"^数据更新于 \d\d-\d\d \d\d:\d\d（本机副本）$")
EDITED = "离线时改的联系人"


def row_ids(driver):
    return driver.script("return [...document.querySelectorAll('.table tbody tr[data-row-id]')]"
                         ".map(r => r.dataset.rowId);")


def note(driver):
    return driver.script("const n = document.querySelector('#root [data-local-copy]');"
                         "return n ? n.innerText : null;")


def captions(driver):
    return driver.script("return [...document.querySelectorAll('.summary-card')]"
                         ".map(c => c.firstElementChild.innerText);")


def copied_rows(data_home):
    """{(user_id, id): (row, synced_at)} of every copied ledger row in the store file."""
    files = glob.glob(os.path.join(data_home, "*", "vqr_outbox.sqlite3"))
    if not files:
        return {}
    with sqlite3.connect(files[0], timeout=5) as db:
        return {(user, rid): (json.loads(text), at) for user, rid, text, at in
                db.execute("SELECT user_id, id, row_json, synced_at FROM mirror_rows")}


def drive(desktop, admin, out_dir, env, data_home, token):
    driver = ds.Driver(env)
    try:
        driver.start_app(desktop)
        driver.log_in(token, USER)
        driver.find(".table tbody tr[data-row-id]")
        wait_for("the first page", lambda: len(row_ids(driver)) == 2)
        for want in (4, 6):
            driver.click_text("button", "加载更多（keyset 游标）")
            wait_for(f"{want} rows", lambda: len(row_ids(driver)) == want)
        seen = row_ids(driver)
        check("online the ledger says nothing of a copy", note(driver) is None)
        copied = wait_for("the copied rows", lambda: (lambda c: c if len(c) >= 6 else None)(
            copied_rows(data_home)), timeout=20)
        check("every row seen is copied, under the agent's name only",
              sorted(copied) == sorted((USER, rid) for rid in seen), repr(sorted(copied)))
        check("no copied row keeps the cloud platform's password",
              all("cloudPlatformPassword" not in row for row, _ in copied.values()))
        server = ds.server_rows(token)
        check("each copy holds the server's version",
              all(row["version"] == str(server[rid]["version"]) for (_, rid), (row, _) in
                  copied.items()))
        oldest = min(at for _, at in copied.values())
        driver.close_app()

        # The next start finds the server refusing connections.
        ds.api_mode(admin, "refuse")
        driver.start_app(desktop)
        driver.find("#root .app-shell")
        shown = wait_for("the copied ledger", lambda: note(driver), timeout=30)
        check("the ledger says it shows the copy", NOTE.match(shown), shown)
        want_note = time.strftime("数据更新于 %m-%d %H:%M（本机副本）", time.localtime(oldest / 1000))
        check("the line gives the time the oldest row shown was copied", shown == want_note,
              f"{shown} != {want_note}")
        check("every row seen is shown", row_ids(driver) == seen, f"{row_ids(driver)} != {seen}")
        check("the cards say they count the copy",
              all(c.endswith("（本机副本）") for c in captions(driver)[:3]), repr(captions(driver)))
        wait_for("the badge to say 离线", lambda: badge(driver).startswith("离线"), timeout=30)
        check("ledger-copy.png shows the page",
              driver.screenshot(os.path.join(out_dir, "ledger-copy.png")))

        target = seen[4]
        driver.open_row(target)
        driver.set_value("#ledger-field-owner", EDITED)
        driver.wait_text("网络不可用，修改已暂存待同步")
        queued = wait_for("the queued edit", lambda: ds.outbox(data_home, USER), timeout=20)
        check("the edit is queued once", len(queued) == 1, repr(queued))
        _, status, sends = queued[0]
        check("the queued edit builds on the copy's version",
              status == "pending" and sends["version"] == copied[(USER, target)][0]["version"]
              and sends["owner"] == EDITED, repr(queued))
        driver.script("const o = document.querySelector('.sheet-overlay'); if (o) o.click();")
        wait_for("the panel to close", lambda: not driver.script(
            "return !!document.querySelector('.sheet-overlay');"))
        check("the copied row shows the edit", EDITED in driver.script(
            "return document.querySelector(arguments[0]).innerText;", ds.row_css(target)))

        # The server is back: the edit reaches it with no click, and the screen drops the copy.
        ds.api_mode(admin, "normal")
        back = time.monotonic()
        wait_for("the edit on the server",
                 lambda: ds.server_rows(token)[target]["owner"] == EDITED, timeout=10)
        print(f"# the edit reached the server {time.monotonic() - back:.1f} s after it came back")
        wait_for("the queue to empty", lambda: ds.outbox(data_home, USER) == [], timeout=10)
        wait_for("the server's rows", lambda: note(driver) is None and row_ids(driver) == seen[:2],
                 timeout=20)
        check("the cards count the server's rows again",
              not any("本机副本" in c for c in captions(driver)), repr(captions(driver)))
        wait_for("the badge online", lambda: not badge(driver).startswith("离线"), timeout=10)
        check("ledger-back.png shows the page",
              driver.screenshot(os.path.join(out_dir, "ledger-back.png")))
    finally:
        driver.stop()


def main():
    desktop, devserver, out_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    with ds.agent_desk(devserver, "vqr-ledger-copy-desktop-", USER, PASSWORD) as (env, admin,
                                                                                    token):
        drive(desktop, admin, out_dir, env, env["XDG_DATA_HOME"], token)
    ds.finish()


if __name__ == "__main__":
    main()
