#!/usr/bin/env python3
"""What a screen reader hears, and where real keys take the focus, in the real window.

Usage: desktop_a11y_e2e.py VQR_DESKTOP VQR_DEVSERVER OUT_DIR

Runs under a D-Bus session of its own with the accessibility bus (at-spi2-core)
and reads vqr_desktop's accessibility tree over AT-SPI, as a screen reader
does: the login screen, the ledger with its table and its banner, the edit
panel, the conflict dialog and the settings screen, their names, roles and
texts. Every key is a real X key event (xdotool on the test's Xvfb), which is
how Shift+Tab reaches the page from a keyboard; WebDriver only reads where the
focus is and the page's own texts. Runs vqr-devserver on 127.0.0.1:8080;
leaves screenshots in OUT_DIR. Talks to 127.0.0.1 only.
"""
import os
import sys

from vqr_test import desktop as ds
from vqr_test import screen_reader as sr
from vqr_test.desktop import check, http, wait_for
from vqr_test.xkeys import XKeyboard

USER = "a11y-agent"
PASSWORD = "a11y-Pa55"
TITLE = "Qarvel 电梯检测工作台"
ROW = "01JLEDGER0001"
COLUMNS = ["业务编号", "使用单位", "委托日期", "检测月份", "电梯/限速器/砝码", "年检费", "合同总价",
           "优惠前(300/500)", "甲方联系人", "维保单位", "业务员", "检测机构", "同步"]
PANEL_FIELDS = ["甲方联系人", "联系电话", "维保单位", "维保人员", "业务员", "检测机构", "备注"]

# The focused element, or 'body' when the focus fell to the page.
FOCUS = """
const el = document.activeElement;
if (!el || el === document.body || !el.isConnected) return 'body';
const text = (el.getAttribute('aria-label') || el.innerText || el.value || '').trim().slice(0, 40);
return el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + ' ' + text;
"""


def squeeze(text):
    return "".join(text.split())


class Desk:
    """The window as the agent meets it: real keys in, focus and the accessibility tree out."""

    def __init__(self, driver, keys):
        self.driver, self.keys = driver, keys

    def focus(self):
        return self.driver.script(FOCUS)

    def focused(self, css):
        return self.driver.script(
            "return !!document.activeElement && document.activeElement.matches(arguments[0]);", css)

    def wait_focus(self, css, timeout=10.0):
        try:
            return wait_for(css, lambda: self.focused(css), timeout=timeout)
        except SystemExit:
            return False

    def tab_to(self, css, most=40):
        """Tabs (or Shift+Tabs, when the target stands before the focus) until `css` has the focus."""
        back = self.driver.script("""
          const target = document.querySelector(arguments[0]);
          const from = document.activeElement;
          if (!target || !from || from === document.body) return false;
          return !!(target.compareDocumentPosition(from) & Node.DOCUMENT_POSITION_FOLLOWING);
        """, css)
        for _ in range(most):
            if self.focused(css):
                return True
            self.keys.press("shift+Tab" if back else "Tab")
        return self.focused(css)

    def mark(self, css, text, attribute):
        """Marks the first `css` element whose text holds `text` with `attribute`; its selector."""
        wait_for(f"{css} {text!r}", lambda: self.driver.script(
            "const el = [...document.querySelectorAll(arguments[0])]"
            "  .find((e) => e.innerText.includes(arguments[1]));"
            "if (!el) return false; el.setAttribute(arguments[2], ''); return true;",
            css, text, attribute))
        return f"[{attribute}]"

    def tree(self, until, what, timeout=20.0):
        """The application's tree once `until(tree)` holds (the tree follows the page shortly)."""
        seen = {}

        def ready():
            seen["tree"] = sr.window_tree(TITLE)
            return seen["tree"] is not None and until(seen["tree"])
        try:
            wait_for(what, ready, timeout=timeout, interval=0.5)
            return seen["tree"]
        except SystemExit:
            tree = seen.get("tree")
            print(f"the tree when {what} did not come:\n" + (tree.outline() if tree else "none"))
            return None


def login_screen(desk):
    tree = desk.tree(lambda t: t.find("push button", "登 录"), "the login screen's button")
    check("the application's accessible name is the product's",
          TITLE in sr.applications(), sr.applications())
    if not tree:
        check("the login screen is in the accessibility tree", False)
        return
    check("the window and the document are named after the product",
          tree.find("frame", TITLE) and tree.find("document web", TITLE))
    check("the login heading is a heading", tree.find("heading", "Qarvel 工作台"))
    check("the user name field is named", tree.find("entry", "用户名"))
    check("the password field is a password text, named", tree.find("password text", "密码"))


def log_in(desk):
    desk.wait_focus("#login-username")
    desk.keys.type(USER)
    desk.keys.press("Tab")
    check("real Tab goes to the password", desk.focused("#login-password"), desk.focus())
    desk.keys.type(PASSWORD)
    desk.keys.press("Return")
    desk.driver.find(ds.row_css(ROW))


def ledger_table(desk):
    def has_rows(tree):
        table = tree.find("table", "业务汇总台账")
        return table and len(table.find_all("table row")) >= 3
    tree = desk.tree(has_rows, "the named ledger table with its rows")
    if not check("the ledger's table is named 业务汇总台账", tree):
        return
    table = tree.find("table", "业务汇总台账")
    headers = [h.name for h in table.find_all("column header")]
    check("each of the 13 column headers has its heading as its name", headers == COLUMNS, headers)
    biz = desk.driver.script("return [...document.querySelectorAll('tr[data-row-id]')]"
                             ".map((r) => r.cells[0].innerText);")
    names = [r.name for r in table.find_all("table row")[1:]]
    check("each row is named after its number, company and sync state",
          len(names) == len(biz) and all(n.startswith(b + " ") and n.endswith("已同步")
                                        for n, b in zip(names, biz)), (names, biz))


def empty_search(desk):
    search = 'input[aria-label="搜索台账"]'
    if not check("Tab reaches the search box", desk.tab_to(search), desk.focus()):
        return
    desk.keys.type("zzzz")
    tree = desk.tree(lambda t: t.find("table", "业务汇总台账") and
                     "没有匹配的业务" in t.find("table", "业务汇总台账").spoken(),
                     "the table's no-match line")
    check("a search without a match says 没有匹配的业务 in the table", tree)
    desk.keys.press("ctrl+a")
    desk.keys.press("BackSpace")
    wait_for("the rows to come back", lambda: desk.driver.script(
        "return document.querySelectorAll('tr[data-row-id]').length > 0;"))


def load_more(desk):
    more = ".load-more button"
    if not check("Tab reaches 加载更多", desk.tab_to(more), desk.focus()):
        return
    before = desk.driver.script("return document.querySelectorAll('tr[data-row-id]').length;")
    desk.keys.press("space")
    wait_for("the next page", lambda: desk.driver.script(
        "return document.querySelectorAll('tr[data-row-id]').length;") > before)
    wait_for("the load to end", lambda: not desk.driver.script(
        "const b = document.querySelector(arguments[0]); return !!b && b.disabled;", more))
    first_new = f'tbody tr[data-row-id]:nth-child({before + 1})'
    check("after 加载更多 the focus is on the first new row or still on the button",
          desk.focused(f"{first_new}, {more}"), desk.focus())


def edit_panel(desk, out_dir):
    row = ds.row_css(ROW)
    check("Tab reaches the row", desk.tab_to(row), desk.focus())
    desk.keys.press("Return")
    check("Return opens the panel on its first field", desk.wait_focus("#ledger-field-owner"),
          desk.focus())
    company = desk.driver.script("return document.querySelector('#ledger-sheet-title').innerText;")
    tree = desk.tree(lambda t: t.find("dialog", company), "the panel named after its company")
    if check("the panel is a dialog named after its company", tree):
        panel = tree.find("dialog", company)
        named = [f for f in PANEL_FIELDS if panel.find(None, f) and
                 any(n.role in ("entry", "text") for n in panel.find_all(None, f))]
        check("each of the panel's fields is named after its label", named == PANEL_FIELDS, named)

    inside = ".sheet-content, .sheet-content *"
    # The panel's own notices come next; earlier ones (the login's) are left to go first.
    wait_for("earlier notices to go", lambda: not desk.driver.script(
        "return !!document.querySelector('.toast-item');"), timeout=10)
    desk.keys.type(" a11y")
    desk.keys.press("shift+Tab")
    check("real Shift+Tab from the first field stays in the panel (on its last field)",
          desk.focused("#ledger-field-note"), desk.focus())
    # Leaving the first field saved it: its notice comes into the panel, after the last field.
    desk.driver.wait_text("已保存（在线直写）")
    desk.keys.type(" a11y")
    desk.keys.press("Tab")
    on_notice = desk.focused(".sheet-content .toast-close")
    check("real Tab from the last field reaches the notice's close button in the panel",
          on_notice, desk.focus())
    ds.x_screenshot(desk.driver.env["DISPLAY"], os.path.join(out_dir, "panel-notice.png"),
                    desk.driver.env)
    if on_notice:
        wait_for("the notices to go", lambda: not desk.driver.script(
            "return !!document.querySelector('.sheet-content .toast-close');"), timeout=10)
        check("when the notice goes the focus stays in the panel, on the field before it",
              desk.focused("#ledger-field-note"), desk.focus())
    check("the focus is still inside the panel", desk.focused(inside), desk.focus())
    desk.keys.press("Escape")
    check("Escape closes the panel onto the row", desk.wait_focus(row), desk.focus())


def queue_an_edit(desk, admin):
    ds.api_mode(admin, "unavailable")
    desk.keys.press("Return")
    desk.wait_focus("#ledger-field-owner")
    desk.keys.type(" offline")
    desk.keys.press("Tab")
    desk.driver.wait_text("修改已暂存")
    desk.keys.press("Escape")
    desk.wait_focus(ds.row_css(ROW))


def status_banner(desk, what):
    """The banner's status line (offline or pending) as the page shows it and as AT-SPI says it."""
    shown = wait_for(f"the {what} line", lambda: desk.driver.script(
        "const b = document.querySelector('.banner[role=\"status\"] .banner-text');"
        "return b ? b.textContent : '';"))
    tree = desk.tree(lambda t: any(squeeze(shown) in n.spoken() for n in t.find_all("status bar")),
                     f"the {what} line in its status bar")
    check(f"the {what} banner is a status bar that says its line", tree, shown)
    return shown, tree and next(n for n in tree.find_all("status bar")
                                if squeeze(shown) in n.spoken())


def conflict(desk, admin, out_dir):
    http("POST", admin + "/admin/bump", {"id": ROW, "field": "owner", "value": "服务器的值"})
    # The server does not answer: the offline line is a status bar that says it.
    shown, _ = status_banner(desk, "offline")
    check("the offline line counts the queued edit", "（1 条待同步）" in shown, shown)
    # Back, the queue runs at once and finds the conflict; the focus stays where the agent left it.
    ds.api_mode(admin, "normal")
    wait_for("the conflict line", lambda: "处理冲突" in desk.driver.text(), timeout=40)
    settle = ".banner button"
    check("when the conflict line comes the focus stays on the row, not the page",
          desk.focused(ds.row_css(ROW)), desk.focus())

    line = "有1条数据在本地与服务器同时被修改，需要您确认保留哪一份。"
    tree = desk.tree(lambda t: any(line in n.spoken() for n in t.find_all("notification")),
                     "the conflict line in its alert")
    check("the conflict banner is an alert that says its line", tree)
    if tree:
        alert = next(n for n in tree.find_all("notification") if line in n.spoken())
        check("the alert holds the button 处理冲突", alert.find("push button", "处理冲突"))

    if not desk.focused(settle):
        desk.tab_to(settle)
    # Going back from the row, the outbox's button comes first, then 处理冲突.
    for _ in range(3):
        if "处理冲突" in desk.focus():
            break
        desk.keys.press("shift+Tab")
    desk.keys.press("Return")
    desk.driver.find('[role="dialog"]')
    tree = desk.tree(lambda t: t.find("dialog", "数据冲突确认"), "the conflict dialog")
    if check("the conflict dialog is a dialog named 数据冲突确认", tree):
        dialog = tree.find("dialog", "数据冲突确认")
        buttons = {b.name for b in dialog.find_all("push button")}
        check("the dialog's choices are buttons named for them",
              {"以服务器为准", "以本地为准", "稍后处理"} <= buttons, buttons)
        check("the dialog says what it is about",
              "以下业务在同一时间被本机与服务器" in dialog.description + dialog.spoken(),
              dialog.description)
    ds.x_screenshot(desk.driver.env["DISPLAY"], os.path.join(out_dir, "conflict.png"),
                    desk.driver.env)
    stays = [desk.keys.press("shift+Tab") or desk.focused('[role="dialog"] *') for _ in range(6)]
    check("real Shift+Tab keeps going round inside the dialog", all(stays), (stays, desk.focus()))
    desk.keys.press("Escape")
    check("Escape closes the dialog onto 处理冲突", desk.wait_focus(settle), desk.focus())


def settings(desk):
    entry = desk.mark("nav button.nav-item", "设置", "data-a11y-settings")
    check("Tab reaches 设置", desk.tab_to(entry), desk.focus())
    desk.keys.press("Return")
    desk.driver.wait_text("当前版本")
    version = wait_for("the version", lambda: desk.driver.script(
        "const row = [...document.querySelectorAll('.settings-row')]"
        "  .find((r) => r.innerText.includes('当前版本'));"
        "return row && !row.innerText.includes('…') ? row.lastElementChild.textContent : '';"))
    wanted = ["当前版本", version, "自动检查更新", "启动5s后静默检查"]
    tree = desk.tree(lambda t: t.find("heading", "设置") and
                     all(w in t.spoken() for w in wanted), "the settings screen's texts")
    check("the settings screen says its version and the update note", tree,
          [w for w in wanted if tree is None or w not in tree.spoken()])


def drive(desktop, admin, out_dir, env):
    driver = ds.Driver(env)
    try:
        driver.start_app(desktop)
        driver.find("#login-username")
        desk = Desk(driver, XKeyboard(env, "Qarvel"))
        login_screen(desk)
        log_in(desk)
        ledger_table(desk)
        empty_search(desk)
        load_more(desk)
        edit_panel(desk, out_dir)
        queue_an_edit(desk, admin)
        status_banner(desk, "waiting")
        conflict(desk, admin, out_dir)
        settings(desk)
    finally:
        driver.stop()


def main():
    sr.in_bus_session()
    desktop, devserver, out_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    with ds.agent_desk(devserver, "vqr-a11y-desktop-", USER, PASSWORD) as (env, admin, _token):
        # The application reaches the accessibility bus through this session.
        env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        drive(desktop, admin, out_dir, env)
    ds.finish()


if __name__ == "__main__":
    main()
