#!/usr/bin/env python3
"""An offline ledger edit survives a restart of vqr_desktop.

Usage: desktop_ledger_e2e.py VQR_DESKTOP VQR_DEVSERVER OUT_DIR

Runs vqr-devserver on 127.0.0.1:8080 (the UI's built-in API origin) with its
test-admin routes, and vqr_desktop under its own Xvfb through WebKitWebDriver.
With the API down an edit is queued; the application is closed and started
again; the edit is shown after the restart, committed once the API is back,
and the outbox file holds no entry of that agent afterwards. Leaves
screenshots in OUT_DIR. Talks to 127.0.0.1 only.
"""
import os
import sys

from vqr_test import desktop as ds
from vqr_test.desktop import check, wait_for

USER = "desk-agent"
PASSWORD = "desk-Pa55 word"
ROW = "01JLEDGER0001"
NOTE = "桌面离线备注（重启后仍在）"


def drive(desktop, admin, out_dir, env, data_home, token):
    def api_mode(mode):
        ds.api_mode(admin, mode)

    def outbox_entries(data_home):
        return ds.outbox(data_home, USER)

    driver = ds.Driver(env)
    try:
        driver.start_app(desktop)
        driver.log_in(token, USER)
        driver.find(ds.row_css(ROW))
        check("logged in, the ledger lists the row", True)

        api_mode("unavailable")
        driver.open_row(ROW)
        driver.set_value("#ledger-field-note", NOTE)
        driver.wait_text("网络不可用，修改已暂存待同步")
        # Only the changed field is queued, in one entry of the row.
        def queued():
            entries = outbox_entries(data_home) or []
            return entries if entries and (entries[0][2] or {}).get("note") == NOTE else None
        entries = wait_for("the outbox entry", queued, timeout=20)
        check("the edit is in the outbox file", len(entries) == 1, repr(entries)[:300])
        driver.close_app()

        driver.start_app(desktop)
        driver.find("#root .app-shell")
        badge = wait_for("the row's badge", lambda: driver.script(
            "const r = document.querySelector(arguments[0]);"
            "return r ? r.lastElementChild.innerText : '';", ds.row_css(ROW)))
        check("after the restart the row shows its queued edit", badge == "待同步", badge)
        driver.open_row(ROW)
        # The sheet fills its fields once it has rendered; give it that moment.
        note_value = "return document.querySelector('#ledger-field-note').value;"
        try:
            shown = wait_for("the restored note", lambda: driver.script(note_value) == NOTE and NOTE,
                             timeout=10)
        except SystemExit:
            shown = driver.script(note_value)
        check("the edit sheet shows the restored note", shown == NOTE, repr(shown))
        check("restored.png shows the page", driver.screenshot(os.path.join(out_dir, "restored.png")))
        driver.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")

        api_mode("normal")
        # Replay is left to the application: the banner's auto-sync and the
        # periodic sync both run every 30 s while edits wait.
        row = wait_for("the replay", lambda: (lambda r: r if r and r.get("note") == NOTE else None)(
            ds.server_rows(token).get(ROW)), timeout=100)
        check("the server holds the restored edit", row.get("note") == NOTE)
        left = wait_for("the acknowledgement", lambda: (outbox_entries(data_home) == []) or None,
                        timeout=20)
        check("the outbox holds no entry of the agent afterwards", left is True)
        badge = wait_for("the synced badge", lambda: driver.script(
            "const r = document.querySelector(arguments[0]);"
            "return r && r.lastElementChild.innerText === '已同步' ? '已同步' : '';",
            ds.row_css(ROW)), timeout=20)
        check("the row is shown as synced", badge == "已同步")
        check("synced.png shows the page", driver.screenshot(os.path.join(out_dir, "synced.png")))
    finally:
        driver.stop()


def main():
    desktop, devserver, out_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    with ds.agent_desk(devserver, "vqr-ledger-desktop-", USER, PASSWORD) as (env, admin, token):
        drive(desktop, admin, out_dir, env, env["XDG_DATA_HOME"], token)
    ds.finish()


if __name__ == "__main__":
    main()
