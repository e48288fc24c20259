#!/usr/bin/env python3
"""The desktop application's edit queue in the real window.

Usage: desktop_queue_e2e.py VQR_DESKTOP VQR_DEVSERVER OUT_DIR

Runs vqr-devserver on 127.0.0.1:8080 with its test-admin routes and
vqr_desktop under its own Xvfb through WebKitWebDriver, and checks, in order:
the shell shows the agent's real queue and no sample edits; an edit whose
panel closes while its save is failing reaches the server after the replay;
one panel kept open while the network flickers ends with all its edits on the
server;
the application killed with SIGKILL during a sync run and started again loses
nothing and applies nothing twice; a conflict settled by the server's copy
stays settled after a restart. Leaves screenshots in OUT_DIR. Talks to
127.0.0.1 only.
"""
import os
import signal
import subprocess
import sys
import time

from vqr_test import desktop as ds
from vqr_test.desktop import badge, banner, check, http, wait_for

USER = "queue-agent"
PASSWORD = "queue-Pa55 word"
ROW1 = "01JLEDGER0001"


def commits(data_home):
    """How many commits the development server has answered (its log is beside the data)."""
    with open(os.path.join(os.path.dirname(data_home), "devserver.log"), errors="replace") as log:
        return log.read().count("POST /api/sync/commit ")


def offline_line(driver):
    """Waits for the banner's offline line, with the number of edits waiting, and answers it."""
    return wait_for("the offline line", lambda: (lambda b: b if "当前网络不可用" in b else None)(
        banner(driver)), timeout=30)


class Desk:
    """The application on one display and data folder, started and stopped as an agent would."""

    def __init__(self, desktop, env, token):
        self.desktop, self.env, self.token = desktop, env, token
        self.driver = None

    def start(self, log_in=False):
        self.driver = ds.Driver(self.env)
        self.driver.start_app(self.desktop)
        if log_in:
            self.driver.log_in(self.token, USER)
        self.driver.find("#root .app-shell")
        return self.driver

    def close(self):
        self.driver.stop()
        self.driver = None

    def kill(self):
        """SIGKILL to the application itself, as a crash or a power cut would end it."""
        app = subprocess.run(["pgrep", "-P", str(self.driver.proc.pid)], capture_output=True,
                             text=True).stdout.split()
        tree = ds.descendants(self.driver.proc.pid)
        for pid in app:
            os.kill(int(pid), signal.SIGKILL)
        self.driver.session = None
        self.driver.stop()
        self.driver = None
        # Its web and network processes end once they notice; the next start waits for that.
        ds.wait_gone(tree)
        return len(app) > 0


def drive(desk, admin, out_dir, data_home, token):
    def api_mode(mode):
        ds.api_mode(admin, mode)

    def outbox(data_home):
        return ds.outbox(data_home, USER)

    def replayed(values):
        """Waits until the server holds every (row, field, value); the app replays on its own."""
        def holds():
            rows = ds.server_rows(token)
            return rows if all(rows[r].get(f) == v for r, f, v in values) else None
        return wait_for("the replay", holds, timeout=100)

    driver = desk.start(log_in=True)
    driver.find(ds.row_css(ROW1))
    time.sleep(1)
    check("no samples: nothing waits and nothing is stuck", banner(driver) == "", banner(driver))
    check("no samples: the badge says all is synced", badge(driver) == "已同步", badge(driver))

    # The panel closes while the field's save is failing: the click outside
    # leaves the field (its save starts) and closes the panel at once.
    api_mode("unavailable")
    driver.open_row(ROW1)
    note1 = "关面板时的备注"
    driver.set_value("#ledger-field-note", note1, leave=False)
    driver.script("document.querySelector('#ledger-field-note').blur();"
                  "document.querySelector('.sheet-overlay').click();")
    driver.wait_text("网络不可用，修改已暂存待同步")
    line = offline_line(driver)
    check("the banner shows the real pending count", "（1 条待同步）" in line, line)
    check("the badge says the desk is offline", "离线 · 1 条待同步" in badge(driver), badge(driver))
    entries = outbox(data_home) or []
    check("the closed panel's edit is in the outbox",
          any(p and p.get("note") == note1 for _, _, p in entries), repr(entries)[:300])
    check("closed-panel.png shows the page", driver.screenshot(os.path.join(out_dir, "closed-panel.png")))
    # Back online the queue runs at once, with no click.
    api_mode("normal")
    replayed([(ROW1, "note", note1)])
    check("the closed panel's edit is on the server after the replay", True)

    # One panel kept open while the network flickers: owner X fails and is
    # committed by a run, note Y is saved online, maintenancePerson Z fails
    # again. Every one of them ends on the server; none takes another back.
    driver.click_text("button", "刷新")
    time.sleep(1)
    api_mode("unavailable")
    driver.open_row(ROW1)
    flicker = [(ROW1, "owner", "闪断中的甲方X"), (ROW1, "note", "在线写的备注Y"),
               (ROW1, "maintenancePerson", "闪断中的维保Z")]
    driver.set_value("#ledger-field-owner", flicker[0][2])
    driver.wait_text("网络不可用，修改已暂存待同步")
    offline_line(driver)
    api_mode("normal")
    replayed(flicker[:1])
    driver.set_value("#ledger-field-note", flicker[1][2])
    driver.wait_text("已保存（在线直写）")
    api_mode("unavailable")
    driver.set_value("#ledger-field-maintenancePerson", flicker[2][2])
    wait_for("Z in the outbox", lambda: any(
        p and p.get("maintenancePerson") == flicker[2][2] for _, _, p in outbox(data_home) or []),
        timeout=20)
    offline_line(driver)
    api_mode("normal")
    replayed(flicker)
    check("the flickering panel's X, Y and Z are all on the server", True)
    check("nothing of it is left as a conflict", "冲突" not in badge(driver), badge(driver))
    check("flicker.png shows the page", driver.screenshot(os.path.join(out_dir, "flicker.png")))
    driver.script("document.querySelector('.sheet-overlay').click();")

    # Two rows queued offline; the application is killed while a sync run sends them.
    driver.click_text("button", "刷新")
    time.sleep(1)
    api_mode("unavailable")
    shown_rows = driver.script(
        "return [...document.querySelectorAll('tr[data-row-id]')].map(r => r.dataset.rowId);")
    edits = [(row, "note", f"崩溃前的备注{i}") for i, row in enumerate(shown_rows[:2])]
    for row, field, value in edits:
        driver.open_row(row)
        driver.set_value(f"#ledger-field-{field}", value)
        wait_for(f"{row} in the outbox", lambda: any(
            p and p.get(field) == value for _, _, p in outbox(data_home) or []), timeout=20)
        driver.script("document.querySelector('.sheet-overlay').click();")
    answered = commits(data_home)
    api_mode("normal")
    driver.click_text("button", "刷新")
    wait_for("the run's first commit", lambda: commits(data_home) > answered, timeout=30,
             interval=0.01)
    check("the application was killed during the run", desk.kill())

    driver = desk.start()
    values = replayed(edits)
    versions = {row: values[row]["version"] for row, _, _ in edits}
    # A commit the server took just before the kill, whose acknowledgement
    # never reached the outbox, comes back as a conflict rather than being
    # sent again; the server already has it, so the agent keeps the server's.
    try:
        left, = wait_for("the outbox to settle", lambda: (
            lambda e: [e] if all(status == "conflict" for _, status, _ in e) else None)(
                outbox(data_home) or []), timeout=60)
    except SystemExit:
        print("outbox:", [(seq, status, p and p.get("note")) for seq, status, p in outbox(data_home)],
              "banner:", banner(driver), "server:", {r: (ds.server_rows(token)[r]["note"],
              ds.server_rows(token)[r]["version"]) for r, _, _ in edits})
        raise
    for _ in left:
        driver.click_text(".banner button", "处理冲突")
        driver.click_text('[role="dialog"] button', "以服务器为准")
        # Its commit may be on the server already: it is not said to be thrown away.
        driver.wait_text("已采用服务器数据")
        driver.script("const b = [...document.querySelectorAll('[role=\"dialog\"] button')]"
                      "  .find((e) => e.innerText.includes('稍后处理')); if (b) b.click();")
    time.sleep(2)
    again = ds.server_rows(token)
    check("after the crash nothing was lost and nothing was applied twice",
          all(again[row]["version"] == versions[row] for row, _, _ in edits),
          f"{versions} then {[again[r]['version'] for r, _, _ in edits]}")
    check("after-crash.png shows the page", driver.screenshot(os.path.join(out_dir, "after-crash.png")))

    # A conflict settled by the server's copy stays settled after a restart.
    api_mode("unavailable")
    mine = "冲突的本地值"
    driver.open_row(ROW1)
    driver.set_value("#ledger-field-owner", mine)
    driver.wait_text("修改已暂存")
    driver.script("document.querySelector('.sheet-overlay').click();")
    http("POST", admin + "/admin/bump", {"id": ROW1, "field": "owner", "value": "服务器的值"})
    api_mode("normal")
    wait_for("the conflict", lambda: "条冲突待处理" in badge(driver), timeout=30)
    driver.click_text(".banner button", "处理冲突")
    driver.click_text('[role="dialog"] button', "以服务器为准")
    driver.wait_text("已采用服务器数据，本地修改已丢弃")
    desk.close()

    driver = desk.start()
    driver.find(ds.row_css(ROW1))
    time.sleep(2)
    check("after the restart the settled conflict stays settled", badge(driver) == "已同步",
          badge(driver))
    check("the outbox holds nothing of the agent", (outbox(data_home) or []) == [],
          repr(outbox(data_home)))
    check("the server keeps its own value", ds.server_rows(token)[ROW1]["owner"] == "服务器的值")
    check("settled.png shows the page", driver.screenshot(os.path.join(out_dir, "settled.png")))
    desk.close()


def main():
    desktop, devserver, out_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    with ds.agent_desk(devserver, "vqr-queue-desktop-", USER, PASSWORD) as (env, admin, token):
        desk = Desk(desktop, env, token)
        try:
            drive(desk, admin, out_dir, env["XDG_DATA_HOME"], token)
        finally:
            if desk.driver:
                desk.driver.stop()
    ds.finish()


if __name__ == "__main__":
    main()
