#!/usr/bin/env python3
"""Logs in to the workbench as the demo agent and saves a picture of the ledger.

Usage: ledger_screenshot.py VQR_DESKTOP OUT_PNG

Runs on the display in $DISPLAY (run.sh's virtual one) through
WebKitWebDriver, with a home folder of its own, against the development
server run.sh started on 127.0.0.1:8080. Types the demo agent's name and
password into the login screen as a newcomer would.
"""
import os
import shutil
import sys
import tempfile
import time

from vqr_test import desktop as ds

USER, PASSWORD = "demo", "demo1234"
ENTER = "\ue007"


def type_into(driver, css, text):
    element = driver.find(css)
    driver.call("POST", f"/element/{element}/value", {"text": text})


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.split("\n\n")[1])
    app, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    home = tempfile.mkdtemp(prefix="vqr-ledger-shot-")
    driver = ds.Driver(ds.app_env(os.environ["DISPLAY"], home))
    try:
        driver.start_app(app)
        type_into(driver, "#login-username", USER)
        type_into(driver, "#login-password", PASSWORD + ENTER)
        ds.wait_for("the ledger's rows", lambda: driver.script(
            "return !!document.querySelector('.table tbody tr[data-row-id]')"
            " && !document.querySelector('.toast-item');"), timeout=30)
        time.sleep(0.5)  # the last toast's exit and the page's repaint
        if not driver.screenshot(out):
            raise SystemExit("the workbench drew nothing")
    finally:
        driver.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
