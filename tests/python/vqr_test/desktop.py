"""What the desktop end-to-end tests share: their own Xvfb, vqr-devserver on
127.0.0.1:8080, a small WebKitWebDriver client that starts vqr_desktop and
takes the agent's steps in it, the server's and the outbox's view of the
ledger, the X server's picture of the screen, and the check list that decides
the exit status. Standard library only; talks to 127.0.0.1 only.
"""
import contextlib
import glob
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

# The development server's own launcher reads its first line; one reader for every test.
from vqr_test.devserver import spawn

API = "http://127.0.0.1:8080"
XWD_TO_PNG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "desktop",
                          "shell", "tools", "xwd_to_png.py")

FAILURES = []


def check(name, ok, detail=""):
    print(f"{'ok' if ok else 'FAIL'} {name}" + (f": {detail}" if detail and not ok else ""), flush=True)
    if not ok:
        FAILURES.append(name)
    return ok


def finish():
    if FAILURES:
        raise SystemExit(f"{len(FAILURES)} check(s) failed: {', '.join(FAILURES)}")
    print("all checks passed")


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


def wait_for(what, fn, timeout=20.0, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(interval)


# Sets a field's value (arguments: selector, value, whether to leave it) as
# typing would: through the element's own value setter, then an input event.
SET_VALUE = """
  const el = document.querySelector(arguments[0]);
  el.focus();
  const proto = Object.getPrototypeOf(el);
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
  el.dispatchEvent(new Event('input', {bubbles: true}));
  if (arguments[2]) el.blur();
"""


def start_xvfb():
    """An X server of its own on a display it picks; returns (process, ":N")."""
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


def app_env(display, home, **extra):
    """The environment vqr_desktop runs in: the display, a home of its own, no session bus."""
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_STATE_HOME=os.path.join(home, "state"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               WEBKIT_DISABLE_DMABUF_RENDERER="1", **extra)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


def start_devserver(binary, work, user, password):
    """vqr-devserver on 127.0.0.1:8080 with its test-admin routes; returns (process, admin URL).

    Its standard error goes to devserver.log in `work` (a pipe nobody reads
    would stall it once full) and is shown when it does not start."""
    log_path = os.path.join(work, "devserver.log")
    args = ["--port", "8080", "--db", os.path.join(work, "dev.sqlite3"), "--test-admin",
            "--demo-user", user, "--demo-password", password]
    try:
        with open(log_path, "wb") as log:
            proc, addresses = spawn(binary, args, stderr=log)
        return proc, addresses["admin"]
    except RuntimeError as e:
        with open(log_path, errors="replace") as f:
            raise SystemExit(f"{e}:\n{f.read()[-2000:]}") from None


def api_token(user, password):
    """A session token of the agent, as the login screen gets it."""
    return http("POST", API + "/api/auth/login", {"username": user, "password": password})["data"]["token"]


def api_mode(admin, mode):
    """Makes the server's API "unavailable", "refuse" connections or go back to "normal"."""
    http("POST", admin + "/admin/api", {"mode": mode})


def server_rows(token):
    """Every ledger row on the server by id."""
    rows, cursor = {}, ""
    while True:
        data = http("GET", f"{API}/api/ledger/rows?pageSize=50{cursor}", token=token)["data"]
        rows.update({row["id"]: row for row in data["rows"]})
        if not data.get("meta", {}).get("nextCursor"):
            return rows
        cursor = "&cursor=" + urllib.parse.quote(data["meta"]["nextCursor"])


def outbox(data_home, user):
    """The agent's outbox entries as (seq, status, row the entry would send), or None before the
    file exists. An entry of changed fields sends its base row with the fields on top."""
    files = glob.glob(os.path.join(data_home, "*", "vqr_outbox.sqlite3"))
    if not files:
        return None
    with sqlite3.connect(files[0], timeout=5) as db:
        columns = {row[1] for row in db.execute("PRAGMA table_info(pending_ops)")}
        fields = "fields_json" if "fields_json" in columns else "NULL"
        rows = db.execute(f"SELECT seq, status, payload_json, {fields} FROM pending_ops "
                          "WHERE user_id = ?", (user,)).fetchall()

    def sends(payload, changed):
        row = json.loads(payload) if payload else None
        if row is not None and changed:
            row.update(json.loads(changed))
        return row
    return [(seq, status, sends(payload, changed)) for seq, status, payload, changed in rows]


@contextlib.contextmanager
def agent_desk(devserver, prefix, user, password):
    """A home folder of its own, vqr-devserver on 127.0.0.1:8080 serving `user` and an Xvfb;
    yields (env for vqr_desktop, admin URL, the agent's token) and stops and removes all of it
    on the way out, a failed start included."""
    home = tempfile.mkdtemp(prefix=prefix)
    with contextlib.ExitStack() as cleanup:
        cleanup.callback(shutil.rmtree, home, ignore_errors=True)
        server, admin = start_devserver(devserver, home, user, password)
        cleanup.callback(stop, server)
        xvfb, display = start_xvfb()
        cleanup.callback(stop, xvfb)
        yield app_env(display, home), admin, api_token(user, password)


def row_css(row_id):
    return f'tr[data-row-id="{row_id}"]'


def badge(driver):
    """The top bar's sync badge as the agent reads it."""
    return driver.script("const b = document.querySelector('.app-topbar .badge');"
                         "return b ? b.innerText : '';")


def banner(driver):
    """The sync banner's line as the agent reads it; empty without a banner."""
    return driver.script("const b = document.querySelector('.banner');"
                         "return b ? b.innerText : '';")


def descendants(pid):
    """The pids of every process below `pid`, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def wait_gone(pids, timeout=15):
    """Waits until every process in `pids` has ended; kills what is left then."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pids = [p for p in pids if os.path.exists(f"/proc/{p}") and not _zombie(p)]
        if not pids:
            return
        time.sleep(0.05)
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return False


def stop(proc, timeout=10):
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def x_screenshot(display, path, env=None):
    """The X server's own picture of the screen as PNG, once something is drawn.

    WebDriver's snapshot hangs once a script has run in the page when the
    DMABUF renderer is disabled, which headless runs need."""
    dump = path + ".xwd"
    try:
        for _ in range(40):
            with open(dump, "wb") as f:
                subprocess.run(["xwd", "-root", "-silent", "-display", display], stdout=f, check=True,
                               env=env)
            if subprocess.run([sys.executable, XWD_TO_PNG, dump, path]).returncode == 0:
                return True
            time.sleep(0.5)
        return False
    finally:
        if os.path.exists(dump):
            os.remove(dump)


# Runs a script body in the page as an async function: {"ok": value} or {"err": text}.
ASYNC = ("const done = arguments[arguments.length - 1];"
         "(async () => { %s })().then((v) => done({ok: v === undefined ? null : v}),"
         " (e) => done({err: String(e)}));")


class Driver:
    """The few WebDriver calls the desktop tests need."""

    def __init__(self, env, stderr=subprocess.PIPE):
        """`stderr`: where the driver's and the application's error output goes (a file for
        output that may outgrow a pipe nobody reads before the end)."""
        self.env = env
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=stderr)
        self.session = None
        wait_for("WebKitWebDriver", self._ready, timeout=20)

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
            tree = descendants(self.proc.pid)
            http("DELETE", f"{self.base}/session/{self.session}", timeout=30)
            self.session = None
            # The next start waits until the application's processes are gone.
            wait_gone(tree)

    def log_in(self, token, user):
        """Logs in the way a stored session does: the token in local storage, then a reload."""
        # The old document is marked, so that a shell it already shows (a
        # session stored by an earlier start) is not taken for the reloaded one.
        self.script("window.__vqrBeforeReload = true;"
                    "localStorage.setItem('vqr.auth.token', arguments[0]);"
                    "localStorage.setItem('vqr.auth.username', arguments[1]); location.reload();",
                    token, user)
        def reloaded():
            try:
                return self.script(
                    "return !window.__vqrBeforeReload && !!document.querySelector('#root button.nav-item');")
            except SystemExit:  # a script sent while the page goes away
                return False
        wait_for("the reloaded application shell", reloaded)

    def script(self, body, *args):
        return self.call("POST", "/execute/sync", {"script": body, "args": list(args)})

    def text(self):
        return self.script("return document.body ? document.body.innerText : '';")

    def wait_text(self, text, timeout=20.0):
        return wait_for(repr(text), lambda: text in self.text(), timeout)

    def find(self, css, timeout=20.0):
        found = wait_for(css, lambda: self.call("POST", "/elements", {"using": "css selector",
                                                                       "value": css}), timeout)
        return list(found[0].values())[0]

    def click(self, css):
        # Some elements (table rows) are not "interactable" for WebDriver; the
        # page's own click is what an agent does.
        self.find(css)
        self.script("document.querySelector(arguments[0]).click();", css)

    def click_text(self, css, text):
        """Clicks the first element matching `css` whose text holds `text`."""
        wait_for(f"{css} {text!r}", lambda: self.script(
            "const el = [...document.querySelectorAll(arguments[0])]"
            "  .find((e) => e.innerText.includes(arguments[1]));"
            "if (!el) return false; el.click(); return true;", css, text))

    def open_row(self, row_id):
        """Opens a ledger row's edit sheet the way the agent's click does."""
        self.click(row_css(row_id))

    def set_value(self, css, value, leave=True):
        """Sets a field's value the way the page's own input events would; leaving it saves it."""
        self.find(css)
        self.script(SET_VALUE, css, value, leave)

    def screenshot(self, path):
        """The X server's picture of the app's display; False when nothing was drawn."""
        return x_screenshot(self.env["DISPLAY"], path, self.env)

    def stop(self):
        # The application's web and network processes outlive it for a moment;
        # the next start waits for them. An X client that connects while one
        # of them still holds the X server can be left unserved by Xvfb.
        tree = descendants(self.proc.pid)
        try:
            self.close_app()
        except BaseException:
            pass
        stop(self.proc)
        wait_gone(tree)

    def stderr_tail(self, n=3000):
        return self.proc.stderr.read().decode(errors="replace").strip()[-n:]
