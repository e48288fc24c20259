#!/usr/bin/env python3
"""End-to-end test of vqr_desktop driven through WebKitWebDriver.

Usage: desktop_e2e.py VQR_DESKTOP OUT_DIR

Starts its own Xvfb, a loopback API stand-in on 127.0.0.1:8080 and
WebKitWebDriver on a free loopback port, then checks the window, the document
and its connection policy, host and plug-in commands and the HTTP bridge.
Leaves a screenshot in OUT_DIR/window.png. Talks to 127.0.0.1 only.
"""
import base64
import http.server
import shutil
import json
import os
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from vqr_test import desktop as ds
from vqr_test.desktop import FAILURES, check, free_port


class Api(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        Api.seen.append({"path": self.path, "origin": self.headers.get("Origin"),
                         "agent": self.headers.get("User-Agent")})
        if self.path.startswith("/remote.js"):
            body, kind = b"window.__remoteRan = true;", "text/javascript"
        else:
            body, kind = json.dumps({"ok": True, "data": {"pong": self.path}}).encode(), "application/json"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def call(base, method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return json.loads(resp.read() or b"{}")
    except urllib.error.HTTPError as e:
        raise SystemExit(f"webdriver: {method} {path} -> HTTP {e.code}: {e.read().decode()[:500]}")




def app_pid(parent, binary):
    """The pid of `binary` started by the process `parent` (WebKitWebDriver)."""
    want = os.path.realpath(binary)
    for entry in os.listdir("/proc"):
        try:
            if not entry.isdigit() or os.path.realpath(f"/proc/{entry}/exe") != want:
                continue
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                    return int(entry)
        except OSError:
            pass
    return None


def mapped(pid, names):
    """Which of `names` (library name prefixes) the process has mapped."""
    with open(f"/proc/{pid}/maps") as f:
        files = {os.path.basename(line.split()[-1]) for line in f if "/" in line}
    return sorted(n for n in names if any(f.startswith(n + ".so") for f in files))


def log_file(env):
    """The application's log file under the test's state folder, or None."""
    for root, _, files in os.walk(env["XDG_STATE_HOME"]):
        for name in files:
            if name.endswith(".log"):
                return os.path.join(root, name)
    return None


def run_in_page(base, s, body, *args):
    return call(base, "POST", s + "/execute/async", {"script": ds.ASYNC % body, "args": list(args)})["value"]


BRIDGE_FETCH = """
  const [url] = arguments;
  const shell = window.__VQR_SHELL__;
  const rid = await shell.invoke('plugin:http|fetch', {method: 'GET', url, headers: [], data: null});
  const head = await shell.invoke('plugin:http|fetch_send', {rid});
  let text = '';
  for (;;) {
    const piece = Uint8Array.from(atob(await shell.invoke('plugin:http|fetch_read_body', {rid: head.rid})),
                                  (c) => c.charCodeAt(0));
    if (piece[piece.length - 1] === 1) break;
    text += new TextDecoder().decode(piece.subarray(0, piece.length - 1));
  }
  return {status: head.status, body: JSON.parse(text)};
"""


# Each probe reports "blocked" or "ran"; the violations the policy reported
# tell which directive stopped it.
POLICY_PROBES = """
  const out = {};
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
  const settle = () => new Promise((r) => setTimeout(r, 300));

  const button = document.createElement('button');
  button.setAttribute('onclick', 'window.__handlerRan = true');
  document.body.appendChild(button);
  button.click();
  button.remove();
  out.inline_handler = window.__handlerRan ? 'ran' : 'blocked';

  try { eval('1'); out.eval = 'ran'; } catch (e) { out.eval = 'blocked'; }
  try { new Function('return 1')(); out.function = 'ran'; } catch (e) { out.function = 'blocked'; }

  await new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = 'http://127.0.0.1:8080/remote.js';
    script.onload = script.onerror = resolve;
    document.head.appendChild(script);
    setTimeout(resolve, 2000);
  });
  out.remote_script = window.__remoteRan ? 'ran' : 'blocked';

  const before = document.baseURI;
  const baseElement = document.createElement('base');
  baseElement.href = 'http://127.0.0.1:8080/';
  document.head.appendChild(baseElement);
  out.base = document.baseURI === before ? 'blocked' : 'ran';
  baseElement.remove();

  const object = document.createElement('object');
  object.type = 'text/html';
  object.data = location.origin + '/index.html';
  document.body.appendChild(object);
  await settle();
  out.object = violations.includes('object-src') ? 'blocked' : 'ran';
  object.remove();

  const frame = document.createElement('iframe');
  frame.name = 'probe-target';
  document.body.appendChild(frame);
  const form = document.createElement('form');
  form.action = location.origin + '/index.html';
  form.target = 'probe-target';
  document.body.appendChild(form);
  form.submit();
  await settle();
  out.form = violations.includes('form-action') ? 'blocked' : 'ran';
  form.remove();
  frame.remove();

  try {
    await fetch('http://127.0.0.1:8080/api/ping?page=1', {mode: 'no-cors'});
    out.listed_fetch = 'ok';
  } catch (e) { out.listed_fetch = String(e); }
  try {
    await fetch('http://127.0.0.1:8081/api/ping', {mode: 'no-cors'});
    out.unlisted_fetch = 'ran';
  } catch (e) {
    await settle();
    out.unlisted_fetch = violations.includes('connect-src') ? 'blocked' : String(e);
  }

  const login = document.querySelector('form[aria-labelledby=login-title]');
  out.react_style = login ? getComputedStyle(login).width : 'no login form';
  out.violations = violations;
  return out;
"""


def drive(binary, out_dir, env):
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    session = None
    try:
        for _ in range(200):
            try:
                if call(base, "GET", "/status", timeout=2)["value"].get("ready"):
                    break
            except (urllib.error.URLError, ConnectionError, SystemExit):
                pass
            time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        session = call(base, "POST", "/session", caps, timeout=120)["value"]["sessionId"]
        s = f"/session/{session}"

        url = call(base, "GET", s + "/url")["value"]
        for _ in range(100):
            if url.startswith("vqr://"):
                break
            time.sleep(0.05)
            url = call(base, "GET", s + "/url")["value"]
        check("document from the private scheme", url.startswith("vqr://localhost/"), url)
        title = call(base, "GET", s + "/title")["value"]
        check("document title", title == "Qarvel 电梯检测工作台", title)
        rect = call(base, "GET", s + "/window/rect")["value"]
        check("window inner size 1280x800", rect.get("width") == 1280 and rect.get("height") == 800,
              json.dumps(rect))

        shown = run_in_page(base, s, """
          for (let i = 0; i < 100; i++) {
            const status = document.querySelector('#status');
            // The document carries the login form; the module has run once
            // it has taken its first screen over.
            const rendered = performance.getEntriesByName('vqr:first-render').length === 1;
            if ((status && status.dataset.state === 'ready') ||
                (rendered && document.querySelector('form input[type=password], .app-shell')))
              return true;
            await new Promise((r) => setTimeout(r, 50));
          }
          return document.body.innerText.slice(0, 200);
        """)
        check("the UI's module ran and rendered its first screen", shown == {"ok": True}, json.dumps(shown))

        # The first screen needs neither library: they are opened when first used.
        pid = app_pid(driver.pid, binary)
        check("vqr_desktop found", pid is not None)
        lazy_libs = ["libcurl", "libarchive"]
        if pid:
            check("libcurl and libarchive not mapped on the first screen",
                  mapped(pid, lazy_libs) == [], repr(mapped(pid, lazy_libs)))

        blocked = run_in_page(base, s, """
          const events = [];
          document.addEventListener('securitypolicyviolation', (e) => events.push(e.effectiveDirective));
          const script = document.createElement('script');
          script.textContent = 'window.__inlineRan = true';
          document.head.appendChild(script);
          await new Promise((r) => setTimeout(r, 100));
          return {ran: window.__inlineRan === true, events, secure: window.isSecureContext,
                  origin: location.origin};
        """)["ok"]
        check("connection policy blocks inline script",
              blocked["ran"] is False and any(e.startswith("script-src") for e in blocked["events"]),
              json.dumps(blocked))
        check("secure context", blocked["secure"] is True, json.dumps(blocked))

        policy = run_in_page(base, s, POLICY_PROBES)["ok"]
        for name in ["inline_handler", "eval", "function", "remote_script", "base", "object",
                     "form"]:
            check(f"connection policy blocks {name.replace('_', ' ')}", policy[name] == "blocked",
                  json.dumps(policy))
        check("a fetch to a listed origin works", policy["listed_fetch"] == "ok", json.dumps(policy))
        check("a fetch to an unlisted origin is blocked", policy["unlisted_fetch"] == "blocked",
              json.dumps(policy))
        check("React style props apply without 'unsafe-inline'",
              policy["react_style"] == "360px", json.dumps(policy))
        check("no request for the remote script reached the server",
              not any(r["path"].startswith("/remote.js") for r in Api.seen), json.dumps(Api.seen))

        for name in ["sync_get_config\u0000x", "sync_get_config\ud800", "plugin:app|version\u0000"]:
            refused = run_in_page(base, s, "return await window.__VQR_SHELL__.invoke(JSON.parse(arguments[0]), {});",
                                  json.dumps(name))
            check(f"command name {name!r} refused, not cut short",
                  refused == {"err": "Command name refused: it holds a NUL byte or is not valid UTF-8"},
                  json.dumps(refused))

        cfg = run_in_page(base, s, "return await window.__VQR_SHELL__.invoke('sync_get_config', {});")
        check("sync_get_config answers", "ok" in cfg, json.dumps(cfg))

        # The message handler is offered to every frame; only the page
        # interface of the top frame is answered. Replies are JSON text.
        not_main = {"err": "Command refused: it did not come from the workbench's own page"}
        for name, script in [
                ("the top frame's handler, posted to directly",
                 "return JSON.parse(await window.webkit.messageHandlers.vqr.postMessage("
                 "{cmd: 'plugin:app|version', args: {}}));"),
                ("the top frame's handler, posted a message without the key",
                 "return JSON.parse(await window.webkit.messageHandlers.vqr.postMessage("
                 "'\\n\"plugin:app|version\"\\n{}'));"),
                ("an about:blank frame",
                 "const f = document.createElement('iframe'); document.body.appendChild(f);"
                 "const r = await f.contentWindow.webkit.messageHandlers.vqr.postMessage("
                 "{cmd: 'sync_get_config', args: {}}); f.remove(); return JSON.parse(r);"),
                ("a same-origin frame",
                 "const f = document.createElement('iframe'); f.src = '/frame.html';"
                 "await new Promise((r) => { f.onload = r; document.body.appendChild(f); });"
                 "const w = f.contentWindow; const r = await w.webkit.messageHandlers.vqr.postMessage("
                 "String(w.__VQR_SHELL__) + '\\n\"plugin:app|version\"\\n{}');"
                 "f.remove(); return JSON.parse(r);")]:
            refused = run_in_page(base, s, script)
            check(f"{name} is refused", refused == {"ok": not_main}, json.dumps(refused))
        version = run_in_page(base, s, "return await window.__VQR_SHELL__.invoke('plugin:app|version', {});")
        check("the page interface still answers", "ok" in version, json.dumps(version))

        for command, text in [("plugin:log|log", "Command plugin:log|log not allowed by ACL"),
                              ("plugin:window|close", "Command plugin:window|close not allowed by ACL"),
                              ("sync_nothing", "Command sync_nothing not found")]:
            refused = run_in_page(base, s, "return await window.__VQR_SHELL__.invoke(arguments[0], {});",
                                  command)
            check(f"{command} refused", refused == {"err": text}, json.dumps(refused))

        got = run_in_page(base, s, BRIDGE_FETCH, "http://127.0.0.1:8080/api/ping?x=1")
        check("bridge fetch to 127.0.0.1:8080", got.get("ok") == {
            "status": 200, "body": {"ok": True, "data": {"pong": "/api/ping?x=1"}}}, json.dumps(got))
        if pid:
            check("the bridge's first fetch opened libcurl, not libarchive",
                  mapped(pid, lazy_libs) == ["libcurl"], repr(mapped(pid, lazy_libs)))
        seen = Api.seen[-1] if Api.seen else {}
        check("bridge sends Origin and User-Agent", seen.get("origin") == "vqr://localhost" and
              (seen.get("agent") or "").startswith("vqr-http-bridge/"), json.dumps(seen))

        forged = run_in_page(base, s, """
          return await window.__VQR_SHELL__.invoke('plugin:http|fetch', {
            method: 'GET', url: arguments[0], headers: [['Cookie', 'sid=forged']], data: null});
        """, "http://127.0.0.1:8080/api/ping?forged=1")
        check("bridge refuses a header the page may not set", forged == {
            "err": "command `fetch`: argument `headers`: header `Cookie` is set by the bridge and "
                   "may not be set by the page"}, json.dumps(forged))
        check("no forged request reached the server",
              not any("forged" in r["path"] for r in Api.seen), json.dumps(Api.seen))

        # A link the page follows out of the window is refused; the log names
        # where it led without the credentials in it.
        away = "https://agent:pw-s3cret@elsewhere.example:8443/x?token=t-s3cret#f"
        stayed = run_in_page(base, s, """
          location.href = arguments[0];
          await new Promise((r) => setTimeout(r, 500));
          return location.protocol;
        """, away)
        check("navigation out of the window refused", stayed == {"ok": "vqr:"}, json.dumps(stayed))
        log_path = log_file(env)
        log_text = open(log_path, encoding="utf-8", errors="replace").read() if log_path else ""
        check("the refused navigation is logged without its credentials",
              "navigation to https://elsewhere.example:8443/x refused" in log_text and
              "s3cret" not in log_text, log_text[-1000:])
        check("the log file is readable by its owner only",
              log_path is not None and stat.S_IMODE(os.stat(log_path).st_mode) == 0o600, log_path)

        outside = "http://127.0.0.1:8081/api/ping"
        got = run_in_page(base, s, BRIDGE_FETCH, outside)
        check("bridge refuses a port outside the allow-list",
              got == {"err": "url not allowed on the configured scope: " + outside}, json.dumps(got))

        # The X server's own picture shows what the user sees. WebDriver's
        # snapshot is the fallback only: with the DMABUF renderer disabled (as
        # headless runs need, or the page stays blank) it hangs once a script
        # has been run in the page.
        path = os.path.join(out_dir, "window.png")
        if shutil.which("xwd"):
            # The compositor may still be catching up with the page on a cold start.
            check("screen shows the rendered page", ds.x_screenshot(env["DISPLAY"], path, env))
        else:
            png = base64.b64decode(call(base, "GET", s + "/screenshot")["value"])
            with open(path, "wb") as f:
                f.write(png)
            check("webdriver screenshot", png[:8] == b"\x89PNG\r\n\x1a\n", f"{len(png)} bytes")
        print(f"screenshot: {path}", flush=True)

        call(base, "DELETE", s)
        session = None
    finally:
        if session:
            try:
                call(base, "DELETE", f"/session/{session}", timeout=10)
            except BaseException:
                pass
        driver.terminate()
        try:
            driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver.kill()
        err = driver.stderr.read().decode(errors="replace").strip()
        if FAILURES and err:
            print("WebKitWebDriver stderr:\n" + err[-3000:], file=sys.stderr)


def main():
    binary = os.path.abspath(sys.argv[1])
    out_dir = sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 8080), Api)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    xvfb, display = ds.start_xvfb()
    home = tempfile.mkdtemp(prefix="vqr-e2e-")
    try:
        drive(binary, out_dir, ds.app_env(display, home))
    finally:
        server.shutdown()
        ds.stop(xvfb)
        shutil.rmtree(home, ignore_errors=True)
    ds.finish()


if __name__ == "__main__":
    main()
