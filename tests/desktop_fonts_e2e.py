#!/usr/bin/env python3
"""The web process's private font configuration moves no glyph.

Usage: desktop_fonts_e2e.py VQR_DESKTOP VQR_DEVSERVER OUT_DIR

Runs vqr-devserver on 127.0.0.1:8080 and vqr_desktop under its own Xvfb
through WebKitWebDriver twice: once with FONTCONFIG_FILE pointing at the
system's configuration (which the application leaves alone, so the page is
drawn as without its own), once as it starts by itself, with its private
configuration. Every screen, the login form included, in the light and the
dark theme, must be the same picture to the pixel in both runs, and the
second run's web process must really have used the private configuration.
"The same picture" allows what differs from one start to the next under
either configuration: in the dark theme a few pixels of the cards' rounded
corners come out one or two levels apart; a glyph drawn with another face or
moved by one pixel changes far more, and by far more.
The settings screen's selects are boxes the web view draws itself; in each
theme the inside of their boxes must take that theme's side, dark or light.
Leaves the pictures of both runs, and of any that differ, in OUT_DIR. Talks
to 127.0.0.1 only.
"""
import os
import struct
import subprocess
import sys
import time

from vqr_test import desktop as ds
from vqr_test.desktop import check, wait_for

USER = "font-agent"
PASSWORD = "font-Pa55 word"
SCREENS = [
    ("ledger", "业务汇总台账", "tr[data-row-id]"),
    ("elevators", "电梯台账", ".app-main table tbody tr"),
    ("inspection", "检测机构", ".app-main table tbody tr"),
    ("settings", "设置", ".settings-card"),
]
QUIET = ("return !document.querySelector('.toast-item')"
         " && !document.querySelector('.app-main')?.innerText.includes('加载中…');")


def xwd(display, env):
    """The screen's raw pixels as the X server has them."""
    return subprocess.run(["xwd", "-root", "-silent", "-display", display], env=env,
                          capture_output=True, check=True).stdout


def still_picture(driver):
    """The screen once nothing on it moves: two equal dumps in a row."""
    wait_for("a quiet page", lambda: driver.script(QUIET), timeout=20)
    before = xwd(driver.env["DISPLAY"], driver.env)
    for _ in range(40):
        time.sleep(0.4)
        now = xwd(driver.env["DISPLAY"], driver.env)
        if now == before:
            return now
        before = now
    raise SystemExit("the screen did not settle")


def visit(driver, label, ready):
    wait_for(label, lambda: driver.script(
        "const b = [...document.querySelectorAll('#root button.nav-item')]"
        ".find((e) => e.innerText.includes(arguments[0]));"
        "if (!b) return false; b.click(); b.blur(); return true;", label))
    wait_for(f"{label} shown", lambda: driver.script(
        "return !!document.querySelector(arguments[0]);", ready))


def login_form(driver):
    wait_for("the login form", lambda: driver.script(
        "return !!document.querySelector('#login-password') && !document.documentElement"
        ".hasAttribute('data-session');"))
    # The form takes the focus, and a blinking caret would make two pictures
    # of the same glyphs differ.
    driver.script("document.documentElement.style.caretColor = 'transparent';")


SELECT_BOXES = ("return [...document.querySelectorAll('.settings-row select')].map((s) => {"
                "const r = s.getBoundingClientRect();"
                "return [Math.round(r.left), Math.round(r.top), Math.round(r.height)]; });")


def pictures(desktop, env, token, admin):
    """Every screen in both themes, as raw dumps by name, the web process's environment, and
    where the settings screen's selects are in each theme."""
    shots, selects = {}, {}
    driver = ds.Driver(env)
    try:
        driver.start_app(desktop)
        login_form(driver)
        shots["login-light"] = still_picture(driver)
        driver.log_in(token, USER)
        for theme, button in (("light", None), ("dark", "深色")):
            if button:
                visit(driver, "设置", ".settings-card")
                driver.click_text(".settings-theme-btn", button)
                wait_for("the dark theme", lambda: driver.script(
                    "return document.documentElement.classList.contains('dark');"))
            for name, label, ready in SCREENS:
                visit(driver, label, ready)
                shots[f"{name}-{theme}"] = still_picture(driver)
                if name == "settings":
                    selects[theme] = driver.script(SELECT_BOXES)
        driver.script("localStorage.removeItem('vqr.auth.token'); location.reload();")
        login_form(driver)
        shots["login-dark"] = still_picture(driver)
        environments = [environ(pid) for pid in descendants(driver.proc.pid)
                        if comm(pid) == "WebKitWebProces"]
    finally:
        driver.stop()
    return shots, environments, selects


def run_env(env, name, **extra):
    """The environment of one run: user folders of its own, so both start alike."""
    home = os.path.join(env["HOME"], name)
    return dict(env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                XDG_STATE_HOME=os.path.join(home, "state"),
                XDG_CACHE_HOME=os.path.join(home, "cache"), **extra)


def descendants(root):
    """Every process below `root` (here: the driver, the application and its web processes)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            parents.setdefault(int(stat[stat.rfind(")") + 2:].split()[1]), []).append(int(entry))
    found, queue = [], [root]
    while queue:
        kids = parents.get(queue.pop(), [])
        found.extend(kids)
        queue.extend(kids)
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def environ(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def dump_layout(raw):
    """Where a dump's pixels start, and its width, height and bytes per line."""
    fields = struct.unpack(">25I", raw[:100])
    header_size, width, height, bytes_per_line, ncolors = (fields[0], fields[4], fields[5],
                                                           fields[12], fields[19])
    return header_size + ncolors * 12, width, height, bytes_per_line


def brightest_channel(raw, x, y):
    """The largest colour channel of one pixel of a dump."""
    offset, _, _, bytes_per_line = dump_layout(raw)
    start = offset + y * bytes_per_line + 4 * x
    return max(raw[start:start + 3])


def pixel_changes(a, b):
    """Pixels two dumps of one screen differ in: (count of any change, count of changes of
    more than two levels in a channel, the box (left, top, right, bottom) of the latter)."""
    offset, width, height, bytes_per_line = dump_layout(a)
    changed, large, box = 0, 0, None
    for y in range(height):
        start = offset + y * bytes_per_line
        row_a, row_b = a[start:start + width * 4], b[start:start + width * 4]
        if row_a == row_b:
            continue
        for x in range(width):
            pa, pb = row_a[4 * x:4 * x + 4], row_b[4 * x:4 * x + 4]
            if pa == pb:
                continue
            changed += 1
            if max(abs(i - j) for i, j in zip(pa, pb)) > 2:
                large += 1
                box = (x, y, x, y) if box is None else (
                    min(box[0], x), box[1], max(box[2], x), y)
    return changed, large, box


def save_png(raw, path):
    dump = path + ".xwd"
    with open(dump, "wb") as f:
        f.write(raw)
    subprocess.run([sys.executable, ds.XWD_TO_PNG, dump, path], check=True)
    os.remove(dump)


def main():
    desktop, devserver, out_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    with ds.agent_desk(devserver, "vqr-fonts-desktop-", USER, PASSWORD) as (env, admin, token):
        before, _, _ = pictures(desktop, run_env(env, "system",
                                                  FONTCONFIG_FILE="/etc/fonts/fonts.conf"),
                                token, admin)
        private_env = run_env(env, "private")
        after, environments, selects = pictures(desktop, private_env, token, admin)
        private = os.path.join(private_env["XDG_CACHE_HOME"], "fontconfig")
        written = [f for f in os.listdir(private) if f.endswith(".conf")] if os.path.isdir(
            private) else []
        check("the application wrote its font configuration", len(written) == 1, repr(written))
        expected = f"FONTCONFIG_FILE={os.path.join(private, written[0])}".encode() if written else b""
        check("the web process used it",
              any(expected in e for e in environments), repr(expected))
    for name in sorted(before):
        save_png(before[name], os.path.join(out_dir, f"{name}-system.png"))
        save_png(after[name], os.path.join(out_dir, f"{name}-private.png"))
        changed, large, box = pixel_changes(before[name], after[name])
        if changed:
            print(f"# {name}: {changed} pixels differ, {large} by more than two levels")
        check(f"{name} is the same picture to the pixel", large == 0,
              f"{large} pixels differ in {box}: see {name}-system.png and {name}-private.png in"
              f" {out_dir}")
    check("every screen was taken in both themes", len(before) == 10, repr(sorted(before)))
    for theme, dark in (("light", False), ("dark", True)):
        boxes = selects.get(theme, [])
        check(f"the settings screen has its two selects in the {theme} theme", len(boxes) == 2,
              repr(boxes))
        for left, top, height in boxes:
            # Just inside the left edge, level with the text: the box's own fill.
            level = brightest_channel(after[f"settings-{theme}"], left + 3, top + height // 2)
            check(f"the select at {left},{top} is drawn {'dark' if dark else 'light'} in the"
                  f" {theme} theme", level < 128 if dark else level > 128, f"brightest channel {level}")
    ds.finish()


if __name__ == "__main__":
    main()
