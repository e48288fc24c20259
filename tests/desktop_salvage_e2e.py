#!/usr/bin/env python3
"""A damaged outbox in the real window: set aside, salvaged, told once, edits go on.

Usage: desktop_salvage_e2e.py VQR_DESKTOP VQR_DEVSERVER OUT_DIR

With the API down an edit is queued; the application is closed and the
outbox file's header overwritten. At the next start the agent is told where
the old file went, the queued edit is still shown and is committed once the
API is back; the old file is kept as it was found. Runs vqr-devserver on
127.0.0.1:8080 and vqr_desktop under its own Xvfb; leaves a screenshot of the
notice in OUT_DIR.
"""
import glob
import os
import shutil
import sys
import time

from vqr_test import desktop as ds
from vqr_test.desktop import check, wait_for

USER = "desk-agent"
PASSWORD = "desk-Pa55 word"
ROW = "01JLEDGER0001"
NOTE = "损坏前暂存的备注"
NOTICE = "本机暂存文件已损坏，原文件已另存为 "


def main():
    desktop, devserver, out_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    with ds.agent_desk(devserver, "vqr-salvage-", USER, PASSWORD) as (env, admin, token):
        data_home = env["XDG_DATA_HOME"]
        driver = ds.Driver(env)
        try:
            driver.start_app(desktop)
            driver.log_in(token, USER)
            driver.find(ds.row_css(ROW))
            ds.api_mode(admin, "unavailable")
            driver.open_row(ROW)
            driver.set_value("#ledger-field-note", NOTE)
            driver.wait_text("网络不可用，修改已暂存待同步")
            wait_for("the outbox entry", lambda: ds.outbox(data_home, USER))
            driver.close_app()

            outbox = glob.glob(os.path.join(data_home, "*", "vqr_outbox.sqlite3"))[0]
            with open(outbox, "r+b") as f:
                f.write(b"this is no db...")
            with open(outbox, "rb") as f:
                damaged = f.read()

            driver.start_app(desktop)
            driver.find("#root .app-shell")
            driver.wait_text(NOTICE)
            text = driver.text()
            asides = glob.glob(outbox + ".damaged-header-*")
            check("the old file is set aside as it was",
                  len(asides) == 1 and open(asides[0], "rb").read() == damaged, asides)
            check("the notice names where it went and the edits carried over",
                  bool(asides) and f"{NOTICE}{asides[0]}；可读取的 1 条待同步修改已转入新文件" in text,
                  text[-400:])
            check("notice.png shows it", driver.screenshot(os.path.join(out_dir, "notice.png")))
            badge = wait_for("the row's badge", lambda: driver.script(
                "const r = document.querySelector(arguments[0]);"
                "return r ? r.lastElementChild.innerText : '';", ds.row_css(ROW)))
            check("the queued edit is still shown", badge == "待同步", badge)

            ds.api_mode(admin, "normal")
            row = wait_for("the replay", lambda: (
                lambda r: r if r and r.get("note") == NOTE else None)(
                ds.server_rows(token).get(ROW)), timeout=100)
            check("the salvaged edit reaches the server", row.get("note") == NOTE)

            driver.script("location.reload();")
            driver.find("#root .app-shell")
            time.sleep(3)  # the reloaded page opens the outbox again meanwhile
            check("a reload does not tell it again", NOTICE not in driver.text())
        finally:
            driver.stop()
    ds.finish()


if __name__ == "__main__":
    main()
