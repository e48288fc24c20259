#!/usr/bin/env python3
"""Ledger edits in the real window against a server that refuses, deletes and fails.

Usage: desktop_edit_e2e.py VQR_DESKTOP VQR_DEVSERVER OUT_DIR

Runs vqr-devserver on 127.0.0.1:8080 with its test-admin routes and
vqr_desktop under its own Xvfb through WebKitWebDriver, another agent
working on the same rows through the admin routes, and checks, in order:
leaving a field the agent did not change writes nothing back over the other
agent's change, and one change left is one write; a note the server refuses
as too long is said to be refused and never queued as an outage; queued
offline, it is set aside with the server's reason while another row's edit
goes through, and that row shows the committed value afterwards; a commit
answered 503 is not later called possibly saved, and after 以服务器为准 the
row shows the server's value; text typed when the session expires is kept
for the agent and reaches the server after the next login; a row another
agent deleted is never made again, neither by a direct save nor by a run.
Leaves screenshots in OUT_DIR. Talks to 127.0.0.1 only.
"""
import os
import sys
import time

from vqr_test import desktop as ds
from vqr_test.desktop import badge, check, http, wait_for

USER = "edit-agent"
PASSWORD = "edit-Pa55 word"
ROW1 = "01JLEDGER0001"
ROW2 = "01JLEDGER0002"
TOO_LONG = "长" * 1400  # 4,200 bytes; the server takes 4,000
REFUSED = "服务器拒绝了此修改：字段「note」过长（不超过 4000 字节）"
MAYBE_SENT = "上次提交后未收到服务器确认"


def banner(driver):
    return driver.script("const b = document.querySelector('.banner');"
                         "return b ? b.textContent : '';")


def row_cells(driver, row_id):
    return driver.script("const r = document.querySelector(arguments[0]);"
                         "return r ? [...r.cells].map((c) => c.innerText) : null;", ds.row_css(row_id))


def close_panel(driver):
    driver.script("const o = document.querySelector('.sheet-overlay'); if (o) o.click();")
    wait_for("the panel to close", lambda: not driver.script(
        "return !!document.querySelector('.sheet-overlay');"))


def click_sync(driver):
    driver.click_text(".banner button", "立即同步")


def failed_commits(data_home):
    """How many commits the development server has answered 503 (its log is beside the data)."""
    with open(os.path.join(os.path.dirname(data_home), "devserver.log"), errors="replace") as log:
        return log.read().count("POST /api/sync/commit 503")


def drive(driver, admin, out_dir, data_home, token):
    def api_mode(mode):
        ds.api_mode(admin, mode)

    def server(row_id, token=token):
        return ds.server_rows(token).get(row_id)

    def outbox():
        return ds.outbox(data_home, USER) or []

    def queued(field, value):
        """Waits until the outbox holds the edit: toasts of earlier saves may still be shown."""
        return wait_for(f"{value[:20]} in the outbox", lambda: [
            e for e in outbox() if e[2] and e[2].get(field) == value], timeout=20)

    def toasts():
        return driver.script("return [...document.querySelectorAll('.toast-item')]"
                             ".map((t) => t.innerText).join('\\n');")

    driver.log_in(token, USER)
    driver.find(ds.row_css(ROW1))
    time.sleep(1)

    # Another agent changes 甲方联系人 while this one has the panel open with
    # the focus in it; leaving it untouched writes nothing back.
    driver.open_row(ROW1)
    driver.find("#ledger-field-owner")
    driver.script("document.querySelector('#ledger-field-owner').focus();")
    other = "另一坐席改的联系人"
    http("POST", admin + "/admin/bump", {"id": ROW1, "field": "owner", "value": other})
    driver.script("document.querySelector('#ledger-field-owner').blur();")
    close_panel(driver)
    time.sleep(2)
    check("an untouched field left and the panel closed write nothing back",
          server(ROW1)["owner"] == other, server(ROW1)["owner"])
    check("and nothing is said to be saved", "已保存" not in toasts(), toasts())

    # One change left is one write.
    driver.click_text("button", "刷新")
    time.sleep(1)
    before = int(server(ROW1)["version"])
    driver.open_row(ROW1)
    driver.set_value("#ledger-field-note", "离开一次保存一次")
    driver.wait_text("已保存（在线直写）")
    close_panel(driver)
    time.sleep(2)
    check("one blur is one save", int(server(ROW1)["version"]) == before + 1,
          f"{before} then {server(ROW1)['version']}")

    # A note the server refuses is said to be refused, and the panel keeps it.
    driver.open_row(ROW1)
    driver.set_value("#ledger-field-note", TOO_LONG)
    driver.wait_text(REFUSED)
    check("a refusal is not called an outage", "网络不可用" not in toasts(), toasts())
    check("the panel keeps the refused value", driver.script(
        "return document.querySelector('#ledger-field-note').value.length;") == len(TOO_LONG))
    check("nothing is queued for it", outbox() == [], repr(outbox())[:200])
    check("refused.png shows the page", driver.screenshot(os.path.join(out_dir, "refused.png")))
    close_panel(driver)

    # Offline: the refused note and another row's edit are queued; the run
    # sets the first aside with its reason and commits the second.
    api_mode("unavailable")
    driver.open_row(ROW1)
    driver.set_value("#ledger-field-note", TOO_LONG + "。")
    driver.wait_text("网络不可用，修改已暂存待同步")
    queued("note", TOO_LONG + "。")
    close_panel(driver)
    driver.open_row(ROW2)
    offline_owner = "离线改的甲方联系人"
    driver.set_value("#ledger-field-owner", offline_owner)
    wait_for("both edits in the outbox", lambda: len(outbox()) == 2, timeout=20)
    close_panel(driver)
    check("before the run the row shows the queued value, waiting",
          row_cells(driver, ROW2)[8].startswith(offline_owner)
          and row_cells(driver, ROW2)[12] == "待同步", repr(row_cells(driver, ROW2)))
    # The server answers the reload: the queue runs at once, with no click.
    api_mode("normal")
    driver.click_text("button", "刷新")
    driver.wait_text("已同步 1 条修改", timeout=30)
    check("the refusal held nothing back: the other row is on the server",
          server(ROW2)["owner"] == offline_owner, server(ROW2)["owner"])
    cells = wait_for("the committed row", lambda: (lambda c: c if c and c[12] == "已同步" else None)(
        row_cells(driver, ROW2)), timeout=20)
    check("after the run the row shows the committed value", cells[8].startswith(offline_owner),
          repr(cells))
    check("the refused row needs the agent", row_cells(driver, ROW1)[12] == "需要处理",
          repr(row_cells(driver, ROW1)))
    check("the banner gives the server's reason", "服务器拒绝了此修改：字段" in banner(driver)
          and "4000 字节" in banner(driver), banner(driver))
    check("the badge says it needs attention", badge(driver) == "1 条需要处理", badge(driver))
    check("set-aside.png shows the page", driver.screenshot(os.path.join(out_dir, "set-aside.png")))
    driver.click_text(".banner button", "查看修改")
    driver.click_text('[role="dialog"] button', "丢弃修改")
    driver.wait_text("本地修改已丢弃")
    wait_for("the outbox to empty", lambda: outbox() == [], timeout=20)
    check("the agent discarded the refused edit", True)
    driver.script("const b = [...document.querySelectorAll('[role=\"dialog\"] button')]"
                  "  .find((e) => e.innerText.includes('稍后处理')); if (b) b.click();")

    # A commit answered 503 never reached the server; the conflict that
    # follows does not say the edit may be saved, and choosing the server's
    # copy shows the server's value.
    api_mode("unavailable")
    driver.open_row(ROW1)
    driver.set_value("#ledger-field-owner", "从未送达的修改")
    queued("owner", "从未送达的修改")
    close_panel(driver)
    # Back online the queue runs at once: its commits are answered 503 until
    # the row has moved on the server.
    answered_503 = failed_commits(data_home)
    http("POST", admin + "/admin/fail-commits", {"count": 1000})
    api_mode("normal")
    wait_for("a commit answered 503", lambda: failed_commits(data_home) > answered_503, timeout=60)
    servers_value = "服务器上的新值"
    http("POST", admin + "/admin/bump", {"id": ROW1, "field": "owner", "value": servers_value})
    http("POST", admin + "/admin/fail-commits", {"count": 0})
    wait_for("the conflict", lambda: "条冲突待处理" in badge(driver), timeout=30)
    driver.click_text(".banner button", "处理冲突")
    card = driver.script("return document.querySelector('[role=\"dialog\"] .conflict-card').innerText;")
    check("a commit answered 503 is not called possibly saved", MAYBE_SENT not in card, card)
    check("the card shows the server's value beside the agent's",
          f"服务器：{servers_value}" in card, card)
    check("conflict.png shows the dialog", driver.screenshot(os.path.join(out_dir, "conflict.png")))
    driver.click_text('[role="dialog"] button', "以服务器为准")
    driver.wait_text("已采用服务器数据，本地修改已丢弃")
    driver.script("const b = [...document.querySelectorAll('[role=\"dialog\"] button')]"
                  "  .find((e) => e.innerText.includes('稍后处理')); if (b) b.click();")
    shown = wait_for("the server's value in the table", lambda: (
        lambda c: c if c and c[8].startswith(servers_value) else None)(row_cells(driver, ROW1)),
        timeout=20)
    check("after 以服务器为准 the row shows the server's value", True, repr(shown))

    # Typing when the session expires: the text is kept for the agent and
    # reaches the server after the next login.
    driver.open_row(ROW1)
    typed = "会话过期时正在输入的文字"
    driver.set_value("#ledger-field-note", typed, leave=False)
    http("POST", admin + "/admin/expire-tokens", {})
    driver.script("const b = [...document.querySelectorAll('button')]"
                  "  .find((e) => e.innerText.includes('刷新')); b.click();")
    driver.wait_text("登录已过期，请重新登录")
    driver.find("#root input")
    held = wait_for("the typed text in the outbox", lambda: [
        e for e in outbox() if e[2] and e[2].get("note") == typed], timeout=20)
    check("the typed text is kept in the outbox, as the agent's", len(held) == 1, repr(held)[:200])
    check("expired.png shows the login screen", driver.screenshot(os.path.join(out_dir, "expired.png")))
    token = ds.api_token(USER, PASSWORD)
    driver.log_in(token, USER)
    driver.find(ds.row_css(ROW1))
    click_sync(driver)
    wait_for("the typed text on the server", lambda: server(ROW1, token)["note"] == typed, timeout=60)
    check("after the next login the typed text reaches the server", True)

    # A row another agent deleted: a direct save says so and queues nothing.
    driver.click_text("button", "刷新")
    time.sleep(1)
    driver.open_row(ROW2)
    driver.find("#ledger-field-note")
    http("POST", admin + "/admin/delete", {"id": ROW2})
    driver.set_value("#ledger-field-note", "删除后才离开的备注")
    driver.wait_text("此业务已在服务器上删除，修改未保存")
    check("a save of a deleted row is not called an outage", "网络不可用" not in toasts(), toasts())
    close_panel(driver)
    check("nothing of it is queued", outbox() == [], repr(outbox())[:200])

    # Offline, then deleted: the run shows a conflict that only discards.
    api_mode("unavailable")
    driver.open_row(ROW1)
    driver.set_value("#ledger-field-note", "删除前的离线修改")
    queued("note", "删除前的离线修改")
    close_panel(driver)
    http("POST", admin + "/admin/delete", {"id": ROW1})
    api_mode("normal")
    wait_for("the deleted-row conflict", lambda: "条冲突待处理" in badge(driver), timeout=30)
    driver.click_text(".banner button", "处理冲突")
    card = driver.script("return document.querySelector('[role=\"dialog\"] .conflict-card').innerText;")
    check("the card says the row was deleted", "此业务已在服务器上删除" in card, card)
    buttons = driver.script("return [...document.querySelectorAll('[role=\"dialog\"] .conflict-card button')]"
                            ".map((b) => b.innerText);")
    check("it offers only discarding", buttons == ["丢弃修改"], repr(buttons))
    check("gone.png shows the dialog", driver.screenshot(os.path.join(out_dir, "gone.png")))
    driver.click_text('[role="dialog"] button', "丢弃修改")
    driver.wait_text("本地修改已丢弃")
    time.sleep(2)
    rows = ds.server_rows(token)
    check("no deleted row was made again", ROW1 not in rows and ROW2 not in rows, sorted(rows))
    check("the outbox is empty", outbox() == [], repr(outbox())[:200])


def main():
    desktop, devserver, out_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    with ds.agent_desk(devserver, "vqr-edit-desktop-", USER, PASSWORD) as (env, admin, token):
        driver = ds.Driver(env)
        try:
            driver.start_app(desktop)
            drive(driver, admin, out_dir, env["XDG_DATA_HOME"], token)
        finally:
            driver.stop()
    ds.finish()


if __name__ == "__main__":
    main()
