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
import base64
import glob
import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

USER = "desk-agent"
PASSWORD = "desk-Pa55 word"
API = "http://127.0.0.1:8080"
ROW = "01JLEDGER0001"
NOTE = "桌面离线备注（重启后仍在）"
FAILURES = []
XWD_TO_PNG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "shell",
                          "tools", "xwd_to_png.py")


def check(name, ok, detail=""):
    print(f"{'ok' if ok else 'FAIL'} {name}" + (f": {detail}" if detail and not ok else ""), flush=True)
    if not ok:
        FAILURES.append(name)
    return ok


def http(method, url, body=None, token=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return json.loads(resp.read() or b"{}")
    except urllib.error.HTTPError as e:
        raise SystemExit(f"{method} {url} -> HTTP {e.code}: {e.read().decode()[:500]}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, fn, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.2)


def start_xvfb():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        display = f.readline().strip()
    if not display:
        raise SystemExit("Xvfb did not report a display")
    return xvfb, ":" + display


def start_devserver(binary, work):
    proc = subprocess.Popen([binary, "--port", "8080", "--db", os.path.join(work, "dev.sqlite3"),
                             "--test-admin", "--demo-user", USER, "--demo-password", PASSWORD],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    admin = None
    deadline = time.monotonic() + 60
    listening = False
    while time.monotonic() < deadline and not (admin and listening):
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("devserver ended: " + proc.stderr.read()[-2000:])
        m = re.match(r"^admin on (http://127\.0\.0\.1:\d+)$", line.strip())
        if m:
            admin = m.group(1)
        listening = listening or line.startswith("listening on http://127.0.0.1:8080")
    if not (admin and listening):
        raise SystemExit("devserver did not report its addresses")
    return proc, admin


class Driver:
    """The few WebDriver calls this test needs."""

    def __init__(self, env):
        self.env = env
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for("WebKitWebDriver", self._ready, timeout=20)
        self.session = None

    def _ready(self):
        try:
            return http("GET", self.base + "/status", timeout=2)["value"].get("ready")
        except (urllib.error.URLError, ConnectionError, SystemExit):
            return False

    def call(self, method, path, body=None, timeout=60):
        return http(method, f"{self.base}/session/{self.session}{path}", body, timeout=timeout)["value"]

    def start_app(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.session = http("POST", self.base + "/session", caps, timeout=120)["value"]["sessionId"]
        wait_for("the private scheme", lambda: self.call("GET", "/url").startswith("vqr://"))

    def close_app(self):
        if self.session:
            http("DELETE", f"{self.base}/session/{self.session}", timeout=30)
            self.session = None

    def script(self, body, *args):
        return self.call("POST", "/execute/sync", {"script": body, "args": list(args)})

    def text(self):
        return self.script("return document.body ? document.body.innerText : '';")

    def wait_text(self, text, timeout=20.0):
        return wait_for(repr(text), lambda: text in self.text(), timeout)

    def find(self, css):
        found = wait_for(css, lambda: self.call("POST", "/elements", {"using": "css selector",
                                                                       "value": css}))
        return list(found[0].values())[0]

    def click(self, css):
        # A table row is not "interactable" for WebDriver; the page's own click is what an agent does.
        self.find(css)
        self.script("document.querySelector(arguments[0]).click();", css)

    def type_and_leave(self, css, value):
        # The value is set the way the page's own input events would set it,
        # then the field is left: saving happens on leaving.
        self.find(css)
        self.script("""
          const el = document.querySelector(arguments[0]);
          el.focus();
          const proto = Object.getPrototypeOf(el);
          Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
          el.dispatchEvent(new Event('input', {bubbles: true}));
          el.blur();
        """, css, value)

    def screenshot(self, path):
        # The X server's picture: WebDriver's own snapshot hangs once a script
        # ran in the page while the DMABUF renderer is off.
        dump = path + ".xwd"
        with open(dump, "wb") as f:
            subprocess.run(["xwd", "-root", "-silent", "-display", self.env["DISPLAY"]], stdout=f,
                           check=True, env=self.env)
        subprocess.run([sys.executable, XWD_TO_PNG, dump, path], check=False)
        os.remove(dump)

    def stop(self):
        try:
            self.close_app()
        except BaseException:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def outbox_entries(data_home):
    files = glob.glob(os.path.join(data_home, "*", "vqr_outbox.sqlite3"))
    if not files:
        return None
    with sqlite3.connect(files[0], timeout=5) as db:
        return db.execute("SELECT seq, payload_json FROM pending_ops WHERE user_id = ?",
                          (USER,)).fetchall()


def server_row(token):
    cursor = ""
    while True:
        data = http("GET", f"{API}/api/ledger/rows?pageSize=50{cursor}", token=token)["data"]
        for row in data["rows"]:
            if row["id"] == ROW:
                return row
        if not data.get("meta", {}).get("nextCursor"):
            return None
        cursor = "&cursor=" + urllib.parse.quote(data["meta"]["nextCursor"])


def drive(desktop, admin, out_dir, env, data_home):
    def api_mode(mode):
        http("POST", admin + "/admin/api", {"mode": mode})

    token = http("POST", API + "/api/auth/login", {"username": USER, "password": PASSWORD})["data"]["token"]
    driver = Driver(env)
    try:
        driver.start_app(desktop)
        driver.script("localStorage.setItem('vqr.auth.token', arguments[0]);"
                      "localStorage.setItem('vqr.auth.username', arguments[1]); location.reload();",
                      token, USER)
        driver.find(f'tr[data-row-id="{ROW}"]')
        check("logged in, the ledger lists the row", True)

        api_mode("unavailable")
        driver.click(f'tr[data-row-id="{ROW}"]')
        driver.type_and_leave("#ledger-field-note", NOTE)
        driver.wait_text("网络不可用，修改已暂存待同步")
        # Leaving the first field saved it too; both edits of the row share one entry.
        entries = wait_for("the outbox entry", lambda: (outbox_entries(data_home) or [None])[0] and
                           NOTE in outbox_entries(data_home)[0][1] and outbox_entries(data_home),
                           timeout=20)
        check("the edit is in the outbox file", len(entries) == 1, repr(entries)[:300])
        driver.close_app()

        driver.start_app(desktop)
        driver.find(".app-shell")
        badge = wait_for("the row's badge", lambda: driver.script(
            "const r = document.querySelector(arguments[0]);"
            "return r ? r.lastElementChild.innerText : '';", f'tr[data-row-id="{ROW}"]'))
        check("after the restart the row shows its queued edit", badge == "待同步", badge)
        driver.click(f'tr[data-row-id="{ROW}"]')
        # The sheet fills its fields once it has rendered; give it that moment.
        note_value = "return document.querySelector('#ledger-field-note').value;"
        try:
            shown = wait_for("the restored note", lambda: driver.script(note_value) == NOTE and NOTE,
                             timeout=10)
        except SystemExit:
            shown = driver.script(note_value)
        check("the edit sheet shows the restored note", shown == NOTE, repr(shown))
        driver.screenshot(os.path.join(out_dir, "restored.png"))
        driver.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")

        api_mode("normal")
        # Replay is left to the application: the banner's auto-sync and the
        # periodic sync both run every 30 s while edits wait.
        row = wait_for("the replay", lambda: (lambda r: r if r and r.get("note") == NOTE else None)(
            server_row(token)), timeout=100)
        check("the server holds the restored edit", row.get("note") == NOTE)
        left = wait_for("the acknowledgement", lambda: (outbox_entries(data_home) == []) or None,
                        timeout=20)
        check("the outbox holds no entry of the agent afterwards", left is True)
        badge = wait_for("the synced badge", lambda: driver.script(
            "const r = document.querySelector(arguments[0]);"
            "return r && r.lastElementChild.innerText === '已同步' ? '已同步' : '';",
            f'tr[data-row-id="{ROW}"]'), timeout=20)
        check("the row is shown as synced", badge == "已同步")
        driver.screenshot(os.path.join(out_dir, "synced.png"))
    finally:
        driver.stop()


def main():
    desktop, devserver, out_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out_dir, exist_ok=True)
    home = tempfile.mkdtemp(prefix="vqr-ledger-desktop-")
    data_home = os.path.join(home, "data")
    server, admin = start_devserver(devserver, home)
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=data_home,
               XDG_STATE_HOME=os.path.join(home, "state"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               WEBKIT_DISABLE_DMABUF_RENDERER="1")
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    try:
        drive(desktop, admin, out_dir, env, data_home)
    finally:
        server.terminate()
        server.wait(timeout=10)
        xvfb.terminate()
        xvfb.wait(timeout=10)
        subprocess.run(["rm", "-rf", home], check=False)
    if FAILURES:
        raise SystemExit(f"{len(FAILURES)} check(s) failed: {', '.join(FAILURES)}")
    print("all checks passed")


if __name__ == "__main__":
    main()
