#!/usr/bin/env python3
"""The elevator registry and the agencies from the agent's local copy in the real window.

Usage: desktop_copy_e2e.py VQR_DESKTOP VQR_DEVSERVER OUT_DIR

Runs vqr-devserver on 127.0.0.1:8080 with its test-admin routes and
vqr_desktop under its own Xvfb through WebKitWebDriver. Online, the agent
pages through the registry and opens an agency's inspectors; the application
is closed, the server refuses connections, and the application is started
again: the registry shows every elevator seen with the line "数据更新于 …
（本机副本）", its search works over them, the agencies and the opened
inspectors show their copy too, and the copy is in the agent's store file
only under the agent's name. Once the server accepts connections again the
shown screen reloads itself from the server with no click. Leaves
screenshots in OUT_DIR. Talks to 127.0.0.1 only.
"""
import glob
import json
import os
import re
import sqlite3
import sys

from vqr_test import desktop as ds
from vqr_test.desktop import check, wait_for

USER = "copy-agent"
PASSWORD = "copy-Pa55 word"
NOTE = re.compile(r"^数据更新于 \d\d-\d\d \d\d:\d\d（本机副本）$")


def rows(driver):
    return driver.script("return document.querySelectorAll('.table tbody tr').length;")


def note(driver, scope="#root"):
    return driver.script("const n = document.querySelector(arguments[0] + ' [data-local-copy]');"
                         "return n ? n.innerText : null;", scope)


def copied_pages(data_home):
    """(user_id, key) of every copied page in the store file."""
    files = glob.glob(os.path.join(data_home, "*", "vqr_outbox.sqlite3"))
    if not files:
        return []
    with sqlite3.connect(files[0], timeout=5) as db:
        tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if "mirror_pages" not in tables:
            return []
        return db.execute("SELECT user_id, name FROM mirror_pages").fetchall()


def open_screen(driver, label, heading):
    driver.click_text("#root button.nav-item", label)
    wait_for(heading, lambda: driver.script(
        "const h = document.querySelector('main h1');"
        "return !!h && h.innerText === arguments[0];", heading))


def drive(desktop, admin, out_dir, env, data_home, token):
    driver = ds.Driver(env)
    try:
        driver.start_app(desktop)
        driver.log_in(token, USER)
        check("the top bar names the agent", "坐席 " + USER in driver.script(
            "return document.querySelector('.app-topbar').innerText;"))

        open_screen(driver, "电梯台账", "电梯台账")
        wait_for("the first page", lambda: rows(driver) == 2)
        for want in (4, 6):
            driver.click_text("button", "加载更多（keyset 游标）")
            wait_for(f"{want} elevators", lambda: rows(driver) == want)
        seen = driver.script("return [...document.querySelectorAll('.table tbody tr')]"
                             ".map(r => r.cells[1].innerText.split('\\n')[0]);")
        check("online the registry says nothing of a copy", note(driver) is None)

        open_screen(driver, "检测机构", "检测机构")
        wait_for("the agencies", lambda: rows(driver) > 2)
        agency = driver.script("return document.querySelector('.table tbody tr')"
                               ".cells[0].querySelector('.cell-primary').innerText;")
        driver.click(".table tbody tr")
        driver.find("[role=dialog] .personnel-list")
        driver.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
        pages = wait_for("the copied pages", lambda: (lambda p: p if len(p) >= 5 else None)(
            copied_pages(data_home)), timeout=20)
        check("every copied page is the agent's", {u for u, _ in pages} == {USER}, repr(pages))
        driver.close_app()

        # The next start finds the server refusing connections.
        ds.api_mode(admin, "refuse")
        driver.start_app(desktop)
        driver.find("#root .app-shell")
        open_screen(driver, "电梯台账", "电梯台账")
        shown = wait_for("the copied registry", lambda: note(driver), timeout=30)
        check("the registry says it shows the copy, and when it was taken", NOTE.match(shown), shown)
        copied = driver.script("return [...document.querySelectorAll('.table tbody tr')]"
                               ".map(r => r.cells[1].innerText.split('\\n')[0]);")
        check("every elevator seen is shown", copied == seen, f"{copied} != {seen}")
        driver.set_value(".toolbar input", seen[3].lower(), leave=False)
        wait_for("the search over the copy", lambda: rows(driver) == 1)
        check("registry-copy.png shows the page",
              driver.screenshot(os.path.join(out_dir, "registry-copy.png")))
        driver.set_value(".toolbar input", "", leave=False)
        wait_for("the whole copy again", lambda: rows(driver) == 6)

        open_screen(driver, "检测机构", "检测机构")
        shown = wait_for("the copied agencies", lambda: note(driver), timeout=30)
        check("the agencies say they show the copy", NOTE.match(shown), shown)
        driver.click_text(".table tbody tr", agency)
        dialog_note = wait_for("the copied inspectors", lambda: note(driver, "[role=dialog]"),
                               timeout=30)
        check("the opened agency's inspectors show their copy", NOTE.match(dialog_note), dialog_note)
        check("personnel-copy.png shows the page",
              driver.screenshot(os.path.join(out_dir, "personnel-copy.png")))
        driver.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")

        # The server is back: with no click the screen asks it again and drops the copy.
        ds.api_mode(admin, "normal")
        back = wait_for("the reload from the server", lambda: note(driver) is None or None,
                        timeout=60)
        check("the agencies reload from the server once it answers", back is True)
        open_screen(driver, "电梯台账", "电梯台账")
        wait_for("the server's first page", lambda: rows(driver) == 2)
        check("the registry is the server's again", note(driver) is None)
    finally:
        driver.stop()


def main():
    desktop, devserver, out_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    with ds.agent_desk(devserver, "vqr-copy-desktop-", USER, PASSWORD) as (env, admin, token):
        drive(desktop, admin, out_dir, env, env["XDG_DATA_HOME"], token)
    ds.finish()


if __name__ == "__main__":
    main()
