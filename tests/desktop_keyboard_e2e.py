#!/usr/bin/env python3
"""A whole session in the real window with the keyboard alone.

Usage: desktop_keyboard_e2e.py VQR_DESKTOP VQR_DEVSERVER OUT_DIR

Runs vqr-devserver on 127.0.0.1:8080 and vqr_desktop under its own Xvfb
through WebKitWebDriver, whose key actions go through the window's own key
handling. The agent logs in, moves through the four screens, opens a row,
edits and leaves a field, closes the panel, settles a conflict, changes the
theme and logs out, with no key but Tab, Shift+Tab, Enter, Space and Escape
(and the letters typed into the fields); after each step the test asserts
where the focus is. Leaves screenshots in OUT_DIR. Talks to 127.0.0.1 only.
"""
import os
import sys

from vqr_test import desktop as ds
from vqr_test.desktop import check, http, wait_for

USER = "kbd-agent"
PASSWORD = "kbd-Pa55 word"
ROW = "01JLEDGER0001"

TAB, SHIFT, ENTER, ESCAPE, SPACE = "\ue004", "\ue008", "\ue007", "\ue00c", " "

# The focused element as a short text: tag, id, role, and its text.
FOCUS = """
const el = document.activeElement;
if (!el || el === document.body) return 'body';
const text = (el.getAttribute('aria-label') || el.innerText || el.value || '').trim().slice(0, 40);
return [el.tagName.toLowerCase(), el.id ? '#' + el.id : '',
        el.getAttribute('data-row-id') ? '[' + el.getAttribute('data-row-id') + ']' : '',
        ' ' + text].join('');
"""


class Keyboard:
    def __init__(self, driver):
        self.driver = driver

    def press(self, *keys):
        """Presses the keys together (Shift+Tab) and lets them go."""
        actions = [{"type": "keyDown", "value": k} for k in keys]
        actions += [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.driver.call("POST", "/actions",
                         {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def type(self, text):
        actions = []
        for ch in text:
            actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        self.driver.call("POST", "/actions",
                         {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def focus(self):
        return self.driver.script(FOCUS)

    def focus_matches(self, css):
        return self.driver.script(
            "return !!document.activeElement && document.activeElement.matches(arguments[0]);", css)

    def wait_focus(self, what, css, timeout=20.0):
        try:
            wait_for(what, lambda: self.focus_matches(css), timeout=timeout)
            return True
        except SystemExit:
            return False

    def tab_to(self, css, most=30):
        """Tabs towards `css` until the focus is on it: Shift+Tab when it stands before the
        focused element, as an agent who sees it would; False when it never gets there. (Going
        past the document's first element would leave the web view for the window.)"""
        back = self.driver.script("""
          const target = document.querySelector(arguments[0]);
          const from = document.activeElement;
          if (!target || !from || from === document.body) return false;
          return !!(target.compareDocumentPosition(from) & Node.DOCUMENT_POSITION_FOLLOWING);
        """, css)
        for _ in range(most):
            if self.focus_matches(css):
                return True
            self.press(SHIFT, TAB) if back else self.press(TAB)
        return self.focus_matches(css)


def nav(label):
    return f'nav button.nav-item[data-label="{label}"]'


def drive(desktop, admin, out_dir, env, token):
    driver = ds.Driver(env)
    kb = Keyboard(driver)
    shot = lambda name: check(f"{name}.png shows the page",
                              driver.screenshot(os.path.join(out_dir, f"{name}.png")))
    try:
        driver.start_app(desktop)
        driver.find("#login-username")
        check("the first screen gives the user name field the focus",
              kb.wait_focus("the user name field", "#login-username"), kb.focus())

        kb.type(USER)
        kb.press(TAB)
        check("Tab goes to the password", kb.focus_matches("#login-password"), kb.focus())
        kb.type(PASSWORD)
        kb.press(ENTER)
        driver.find("#root .app-shell")
        check("after the login the focus is on the ledger's heading",
              kb.wait_focus("the ledger heading", "main h1"), kb.focus())
        check("the heading is the ledger's", "业务汇总台账" in kb.focus(), kb.focus())
        driver.find(ds.row_css(ROW))
        shot("logged-in")

        # The four screens, from the navigation.
        driver.script("document.querySelectorAll('nav button.nav-item').forEach("
                      "(b) => b.setAttribute('data-label', b.innerText.slice(1).trim()));")
        for label in ["电梯台账", "检测机构", "设置", "业务汇总台账"]:
            reached = kb.tab_to(nav(label))
            kb.press(ENTER)
            title = wait_for(f"the {label} screen", lambda: driver.script(
                "const h = document.querySelector('main h1');"
                "return h && h.innerText === arguments[0] ? h.innerText : '';", label))
            check(f"Enter on {label} shows it, and the focus stays on its entry",
                  reached and title == label and kb.focus_matches(nav(label) + '[aria-current="page"]'),
                  kb.focus())
            driver.script("document.querySelectorAll('nav button.nav-item').forEach("
                          "(b) => b.setAttribute('data-label', b.innerText.slice(1).trim()));")

        # A row, its panel, a field edited and left, the panel closed.
        driver.find(ds.row_css(ROW))
        check("Tab reaches the row", kb.tab_to(ds.row_css(ROW)), kb.focus())
        kb.press(ENTER)
        check("Enter opens the panel on its first field",
              kb.wait_focus("the first field", "#ledger-field-owner"), kb.focus())
        kb.type("（键盘）")
        kb.press(TAB)
        driver.wait_text("已保存（在线直写）")
        check("leaving the field saves it and Tab goes to the next field",
              kb.focus_matches("#ledger-field-contactPhone"), kb.focus())
        shot("panel")
        kb.press(ESCAPE)
        check("Escape closes the panel and the focus is back on the row",
              kb.wait_focus("the row", ds.row_css(ROW)), kb.focus())
        owner = ds.server_rows(token)[ROW]["owner"]
        check("the server holds the edit", owner.endswith("（键盘）"), owner)

        # A conflict: an edit queued while the server is away, the row changed there meanwhile.
        ds.api_mode(admin, "unavailable")
        kb.press(SPACE)
        check("Space opens the panel", kb.wait_focus("the first field", "#ledger-field-owner"),
              kb.focus())
        kb.type("离线")
        kb.press(TAB)
        driver.wait_text("修改已暂存")
        kb.press(ESCAPE)
        check("the panel closes onto the row", kb.wait_focus("the row", ds.row_css(ROW)),
              kb.focus())
        http("POST", admin + "/admin/bump", {"id": ROW, "field": "owner", "value": "服务器的值"})
        # Another agent's change to a field this agent did not touch.
        http("POST", admin + "/admin/bump", {"id": ROW, "field": "note", "value": "另一坐席的备注"})
        # Back online the queue runs at once and finds the conflict, with no key pressed.
        ds.api_mode(admin, "normal")
        sync = '.banner button'
        wait_for("the conflict line", lambda: "处理冲突" in driver.text(), timeout=30)
        reached = kb.tab_to(sync)
        # Going back from the row, the outbox's button comes first, then 处理冲突.
        for _ in range(3):
            if "处理冲突" in kb.focus():
                break
            kb.press(SHIFT, TAB)
        check("Tab reaches 处理冲突", reached, kb.focus())
        check("the banner's button is 处理冲突", "处理冲突" in kb.focus(), kb.focus())
        kb.press(ENTER)
        driver.find('[role="dialog"]')
        check("the dialog takes the focus",
              kb.wait_focus("the dialog", '[role="dialog"], [role="dialog"] *'), kb.focus())
        wait_for("the dialog to settle", lambda: driver.script(
            "return document.getAnimations().length === 0;"), timeout=10)
        shot("conflict")
        local = wait_for("the local choice", lambda: driver.script(
            "const b = [...document.querySelectorAll('[role=\"dialog\"] button')]"
            "  .find((e) => e.innerText.includes('以本地为准'));"
            "if (!b) return ''; b.setAttribute('data-kbd-local', ''); return 'ok';"))
        check("Tab reaches 以本地为准", local and kb.tab_to("[data-kbd-local]"), kb.focus())
        kb.press(ENTER)
        driver.wait_text("已保留本地修改并覆盖服务器")
        wait_for("the dialog to go", lambda: not driver.script(
            "return !!document.querySelector('[role=\"dialog\"]');"), timeout=20)
        check("the conflict is settled", "条冲突待处理" not in driver.text())
        row = ds.server_rows(token)[ROW]
        check("the local copy wins on the agent's field, and only there",
              row["owner"].endswith("离线") and row["note"] == "另一坐席的备注",
              (row["owner"], row["note"]))

        # The theme, on the settings screen.
        driver.script("document.querySelectorAll('nav button.nav-item').forEach("
                      "(b) => b.setAttribute('data-label', b.innerText.slice(1).trim()));")
        check("Tab reaches 设置", kb.tab_to(nav("设置")), kb.focus())
        kb.press(ENTER)
        driver.wait_text("外观")
        contrast = wait_for("the theme buttons", lambda: driver.script(
            "const b = [...document.querySelectorAll('button.settings-theme-btn')]"
            "  .find((e) => e.innerText === '高对比度');"
            "if (!b) return ''; b.setAttribute('data-kbd-theme', ''); return 'ok';"))
        check("Tab reaches 高对比度", contrast and kb.tab_to("[data-kbd-theme]"), kb.focus())
        kb.press(SPACE)
        applied = wait_for("the theme", lambda: driver.script(
            "return document.documentElement.classList.contains('contrast');"), timeout=10)
        check("Space applies the high-contrast theme, pressed, with the focus kept",
              applied and kb.focus_matches('[data-kbd-theme][aria-pressed="true"]'), kb.focus())
        shot("contrast-settings")

        # Logging out.
        check("Tab reaches 退出登录", kb.tab_to(".app-sidebar-footer button"), kb.focus())
        kb.press(ENTER)
        driver.find("#login-username")
        check("after logging out the user name field has the focus",
              kb.wait_focus("the user name field", "#login-username"), kb.focus())
        shot("logged-out")
    finally:
        driver.stop()


def main():
    desktop, devserver, out_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    with ds.agent_desk(devserver, "vqr-keyboard-desktop-", USER, PASSWORD) as (env, admin, token):
        drive(desktop, admin, out_dir, env, token)
    ds.finish()


if __name__ == "__main__":
    main()
