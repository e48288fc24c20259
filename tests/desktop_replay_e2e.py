#!/usr/bin/env python3
"""A commit whose reply is lost, replayed in the real window, and the outbox dialog.

Usage: desktop_replay_e2e.py VQR_DESKTOP VQR_DEVSERVER OUT_DIR

Runs vqr-devserver on 127.0.0.1:8080 with its test-admin routes and
vqr_desktop under its own Xvfb through WebKitWebDriver, and checks: an edit
queued in an outage whose commit the server applies and then drops the
connection of ends, after the next run, committed once (the row's version
moved once), with no conflict and the outbox empty; while it waits the
outbox dialog, opened from the badge, lists it with the failure and the
journal's run, and closes with Escape. Leaves screenshots in OUT_DIR. Talks
to 127.0.0.1 only.
"""
import os
import sys
import time

from vqr_test import desktop as ds
from vqr_test.desktop import check, http, wait_for

USER = "replay-agent"
PASSWORD = "replay-Pa55 word"
ROW1 = "01JLEDGER0001"


def text_of(driver, css):
    return driver.script("const e = document.querySelector(arguments[0]);"
                         "return e ? e.innerText : '';", css)


def version(token):
    rows = http("GET", ds.API + "/api/sync/baseline", token=token)["data"]["rows"]
    return int(next(r["version"] for r in rows if r["id"] == ROW1))


def drive(driver, admin, out_dir, data_home, token):
    driver.find(ds.row_css(ROW1))
    before = version(token)
    ds.api_mode(admin, "unavailable")
    driver.open_row(ROW1)
    note = "回复丢失后的备注"
    driver.set_value("#ledger-field-note", note)
    driver.wait_text("网络不可用，修改已暂存待同步")
    driver.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
    # The next commit is applied and its connection dropped without a reply.
    http("POST", admin + "/admin/drop-commit-replies", {"count": 1})
    # Once the server answers again the queue runs by itself; 立即同步 only if it is offered.
    ds.api_mode(admin, "normal")
    driver.script("const b = [...document.querySelectorAll('.banner button')]"
                  ".find((e) => e.innerText.includes('立即同步')); if (b && !b.disabled) b.click();")
    # Versions are the server's one counter: the row's moves once, to whatever it hands out.
    applied = wait_for("the commit applied", lambda: version(token) != before and version(token),
                       timeout=30)
    entries = ds.outbox(data_home, USER) or []

    # While it may wait (a retry may already have settled it), the dialog lists it.
    driver.click(".app-topbar .badge-button")
    driver.find("[role=dialog]")
    dialog = text_of(driver, "[role=dialog]")
    check("the dialog opened from the badge is 待同步的修改", "待同步的修改" in dialog, dialog[:200])
    check("the dialog lists the entry with the lost reply's failure",
          "服务器不可达" in dialog or not entries, dialog[-400:])
    time.sleep(0.5)  # the dialog's entrance animation
    check("outbox-dialog.png shows the page",
          driver.screenshot(os.path.join(out_dir, "outbox-dialog.png")))
    driver.script("document.activeElement.dispatchEvent("
                  "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    wait_for("the dialog closed", lambda: not driver.script(
        "return !!document.querySelector('[role=dialog]');"), timeout=10)

    # The next run sends the same request under the same key: answered from memory.
    def synced():
        driver.script("const b = [...document.querySelectorAll('.banner button')]"
                      ".find((e) => e.innerText.includes('立即同步')); if (b && !b.disabled) b.click();")
        return text_of(driver, ".app-topbar .badge") == "已同步"
    wait_for("the outbox empty", synced, timeout=60, interval=1.0)
    rows = ds.server_rows(token)
    check("the edit is on the server", rows[ROW1].get("note") == note, rows[ROW1].get("note"))
    check("the commit was applied once: the row's version moved once", version(token) == applied,
          f"{before} -> {applied} -> {version(token)}")
    check("no conflict is shown", "冲突" not in text_of(driver, ".app-main"),
          text_of(driver, ".banner"))
    check("the outbox holds nothing", (ds.outbox(data_home, USER) or []) == [],
          repr(ds.outbox(data_home, USER))[:300])


def main():
    desktop, devserver, out_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    with ds.agent_desk(devserver, "vqr-replay-desktop-", USER, PASSWORD) as (env, admin, token):
        driver = ds.Driver(env)
        try:
            driver.start_app(desktop)
            driver.log_in(token, USER)
            drive(driver, admin, out_dir, env["XDG_DATA_HOME"], token)
        finally:
            driver.stop()
    ds.finish()


if __name__ == "__main__":
    main()
