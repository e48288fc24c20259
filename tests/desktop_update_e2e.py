#!/usr/bin/env python3
"""The installed vqr_desktop updates itself from a signed release feed.

Usage: desktop_update_e2e.py CMAKE BUILD_DIR VQR_DEVSERVER VQR_RELEASE OUT_DIR BUNDLE_DIR

Installs the bundle of BUILD_DIR into a temporary ~/.local-like prefix (its
bundle folder is PREFIX/BUNDLE_DIR, and the agent's data folder lies in the
same prefix, as with XDG_DATA_HOME=~/.local/share) and runs that installed
vqr_desktop under its own Xvfb through WebKitWebDriver, with
vqr-devserver on 127.0.0.1:8080 for the login. The test makes its own minisign
key and certificate authority, packages a 0.2.0 bundle with VQR_RELEASE and
serves it over HTTPS on an ephemeral loopback port; the application is pointed
at that feed, key and authority through its test-build environment.

1. The settings screen's update button downloads, verifies and installs the
   release: the toasts show the progress and the restart request, and the
   installed folder is the new bundle with nothing left beside it; the
   agent's data and everything else in the prefix are untouched. Started
   again, the application's settings screen shows the new version.
2. With one byte of the package changed (same signature) the button ends with
   the verifier's failure and the installed folder is byte-for-byte unchanged.

Leaves screenshots in OUT_DIR. Talks to 127.0.0.1 only.
"""
import base64
import hashlib
import http.server
import json
import os
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time

from vqr_test import desktop as ds
from vqr_test.desktop import check

USER = "desk-agent"
PASSWORD = "desk-Pa55 word"
VERSION_FILE = "version"
MARKER = "update-marker.txt"
MARKER_TEXT = "0.2.0 from the test feed\n"
INSTALLED_TEXT = "已安装新版本 0.2.0，请重启应用"
FAILED_PREFIX = "更新检查失败："
# What the settings screen says of a package whose signature does not verify.
UNTRUSTED_TEXT = "新版本未通过签名校验，已停止更新，当前版本保持不变，请联系管理员。"


class Feed(http.server.BaseHTTPRequestHandler):
    """Serves whatever `files` holds, by path; remembers each request."""
    files = {}
    seen = []

    def do_GET(self):
        Feed.seen.append((self.path, self.headers.get("User-Agent", "")))
        body = Feed.files.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout


def make_authority(work):
    """A CA of the test's own and a certificate for 127.0.0.1 signed by it."""
    ca_key, ca_pem = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, pem = (os.path.join(work, n) for n in ("feed.key", "feed.csr", "feed.pem"))
    ext = os.path.join(work, "feed.ext")
    quiet = {"stderr": subprocess.DEVNULL}
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=Qarvel update test authority", **quiet)
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1", **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext, **quiet)
    return ca_pem, pem, key


def start_feed(cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Feed)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake then happens on the request's own thread, not the accepting one.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"https://127.0.0.1:{server.server_address[1]}"


def install_bundle(cmake, build, prefix, bundle_dir):
    """Installs into `prefix`; returns the bundle folder."""
    run(cmake, "--install", build, "--prefix", prefix, "--component", "bundle")
    return os.path.join(prefix, bundle_dir)


def tree_digest(root, skip=()):
    """Every path below root with its kind, permissions and content (or link
    target), leaving out the folders and files in `skip`."""
    h = hashlib.sha256()
    for dirpath, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if os.path.join(dirpath, d) not in skip)
        for name in sorted(dirs + files):
            full = os.path.join(dirpath, name)
            if full in skip:
                continue
            st = os.lstat(full)
            h.update(f"{os.path.relpath(full, root)}\0{st.st_mode:o}\0".encode())
            if stat.S_ISLNK(st.st_mode):
                h.update(os.readlink(full).encode())
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    h.update(hashlib.sha256(f.read()).digest())
            h.update(b"\n")
    return h.hexdigest()


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def make_release(work, installed, release_tool, url_base):
    """A 0.2.0 bundle (the installed one, its version file changed, a marker
    added), packaged and signed by the release tool with a fresh key."""
    pub, secret = os.path.join(work, "k.pub"), os.path.join(work, "k.key")
    run("minisign", "-G", "-W", "-p", pub, "-s", secret)
    bundle = os.path.join(work, "bundle-0.2.0")
    shutil.copytree(installed, bundle, symlinks=True)
    with open(os.path.join(bundle, VERSION_FILE), "w") as f:
        f.write("0.2.0\n")
    with open(os.path.join(bundle, MARKER), "w") as f:
        f.write(MARKER_TEXT)
    # A release lists its own entries in its marker; the updater refuses any other.
    marker_path = os.path.join(bundle, "bundle.json")
    with open(marker_path, encoding="utf-8") as f:
        marker = json.load(f)
    marker["entries"] = sorted(marker["entries"] + [MARKER])
    with open(marker_path, "w", encoding="utf-8") as f:
        json.dump(marker, f, indent=2, sort_keys=True)
    out = os.path.join(work, "release")
    package = run(sys.executable, release_tool, "--bundle", bundle, "--key", secret,
                  "--url-base", url_base + "/pkg", "--out", out, "--notes", "端到端测试").strip()
    with open(pub, "rb") as f:
        pubkey = base64.b64encode(f.read()).decode()
    with open(package, "rb") as f:
        package_bytes = f.read()
    with open(os.path.join(out, "latest.json"), "rb") as f:
        manifest = f.read()
    return pubkey, "/pkg/" + os.path.basename(package), package_bytes, manifest


# Collects every toast text as it appears: progress toasts live 2.6 s and
# follow each other faster than a poll could see them.
RECORD_TOASTS = """
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const record of records)
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue;
        const found = node.matches('.toast-message') ? [node] : node.querySelectorAll('.toast-message');
        for (const message of found) window.__toasts.push(message.textContent);
      }
  }).observe(document.body, {childList: true, subtree: true});
"""


def press_update(driver, out_dir, shot):
    """Opens the settings screen from the sidebar, presses the update button
    and returns every toast text up to the run's last one."""
    driver.click_text("#root button.nav-item", "设置")
    driver.wait_text("软件更新")
    driver.script(RECORD_TOASTS)
    driver.click_text("button", "检查更新")

    def finished():
        toasts = driver.script("return window.__toasts;")
        done = any(t == INSTALLED_TEXT or t.startswith(FAILED_PREFIX) or t == "当前已是最新版本"
                   for t in toasts)
        return toasts if done else None

    toasts = ds.wait_for("the update run's last toast", finished, timeout=120, interval=0.1)
    time.sleep(0.6)  # the last toast's entrance
    check(f"{shot}: the screen shows the page", driver.screenshot(os.path.join(out_dir, shot)))
    idle = ds.wait_for("the button enabled again", lambda: driver.script(
        "const b = [...document.querySelectorAll('button')].find((e) => e.innerText.trim() === '检查更新');"
        "return b ? !b.disabled : false;"), timeout=10)
    check(f"{shot}: the button is enabled again", idle is True)
    return toasts


def check_shown_version(driver, want, when):
    """The version row of the settings screen, as the agent reads it."""
    driver.click_text("#root button.nav-item", "设置")
    driver.wait_text("软件更新")
    shown = ds.wait_for("the version row", lambda: driver.script(
        "const row = [...document.querySelectorAll('.settings-row')]"
        "  .find((r) => r.innerText.includes('当前版本'));"
        "const text = row ? row.lastElementChild.innerText.trim() : '';"
        "return text.startsWith('v') ? text : null;"))
    check(f"{when} the settings screen shows {want}", shown == want, repr(shown))


# Asks the updater about every handle id the page may have been given: an
# open offer answers with its missing download, a released one with itself.
OPEN_OFFERS = """
  const open = [];
  for (let rid = 1; rid <= arguments[0]; rid++) {
    try {
      await window.__VQR_SHELL__.invoke('plugin:updater|install', {updateRid: rid, bytesRid: 0});
      open.push(rid);
    } catch (e) {
      if (String(e) !== `the update handle ${rid} is not open`) open.push(rid);
    }
  }
  return open;
"""


def open_offers(driver, highest=300):
    reply = driver.call("POST", "/execute/async", {"script": ds.ASYNC % OPEN_OFFERS,
                                                  "args": [highest]})
    return reply.get("ok", reply)


def install_lock(bundle):
    """The lock file every install takes beside the bundle; it stays."""
    return os.path.join(os.path.dirname(bundle), "." + os.path.basename(bundle) + ".lock")


def siblings(bundle):
    """What lies beside the bundle, the install lock left out."""
    lock = os.path.basename(install_lock(bundle))
    return sorted(n for n in os.listdir(os.path.dirname(bundle)) if n != lock)


def bundle_id(bundle):
    with open(os.path.join(bundle, "bundle.json"), encoding="utf-8") as f:
        return json.load(f)["id"]


def drive(args, work, out_dir, env, token):
    ca_pem, cert, key = make_authority(work)
    feed, origin = start_feed(cert, key)
    try:
        prefix = os.path.join(env["HOME"], ".local")
        first = install_bundle(args.cmake, args.build, prefix, args.bundle_dir)
        env = dict(env, XDG_DATA_HOME=os.path.join(prefix, "share"))
        # The outbox the agent left; the settings file and web data the
        # application writes itself while it runs.
        data_dir = os.path.join(prefix, "share", bundle_id(first))
        os.makedirs(data_dir)
        outbox = os.path.join(data_dir, "outbox.sqlite3")
        outbox_bytes = b"SQLite format 3\0" + bytes(range(256)) * 16
        with open(outbox, "wb") as f:
            f.write(outbox_bytes)
        pubkey, package_path, package, manifest = make_release(work, first, args.release, origin)
        env = dict(env, VQR_TEST_UPDATE_ENDPOINT=origin + "/latest.json",
                   VQR_TEST_UPDATE_PUBKEY=pubkey, VQR_TEST_UPDATE_CA_FILE=ca_pem)

        Feed.files = {"/latest.json": manifest, package_path: package}
        driver = ds.Driver(env)
        try:
            driver.start_app(os.path.join(prefix, "bin", "vqr-desktop"))
            driver.log_in(token, USER)
            check_shown_version(driver, "v0.1.1", "before the update")
            # Taken once the application has started, which writes to its
            # data folder and may make the toolkit's own files beside it.
            shared_before = tree_digest(prefix, skip={first, data_dir, install_lock(first)})
            started = time.monotonic()
            toasts = press_update(driver, out_dir, "installed.png")
            print(f"update run: {time.monotonic() - started:.1f} s, {len(toasts)} toasts", flush=True)
            check("the run ends with the restart request", toasts[-1] == INSTALLED_TEXT, repr(toasts[-3:]))
            progress = [t for t in toasts if t.startswith("更新下载中… ")]
            check("the download's progress is shown from 0% to 100%",
                  progress[:1] == ["更新下载中… 0%"] and progress[-1:] == ["更新下载中… 100%"],
                  repr(progress[:3] + progress[-3:]))
            check("no failure toast", not any(t.startswith(FAILED_PREFIX) for t in toasts), repr(toasts))
            # The silent check 5 s after the start holds an offer for a moment too.
            ds.wait_for("the silent check", lambda: sum(
                p == "/latest.json" for p, _ in Feed.seen) >= 2, timeout=20)
            time.sleep(0.5)
            left = open_offers(driver)
            check("the page released every update handle it was given", left == [], repr(left))
            # The installed 0.2.0 is remembered: offered again, even to this
            # running 0.1.1, it is no update. The probes use a newer release.
            again = driver.call("POST", "/execute/async", {"script": ds.ASYNC % (
                "return await window.__VQR_SHELL__.invoke('plugin:updater|check', {});"),
                "args": []})
            check("the installed release is not offered again", again.get("ok", again) is None,
                  repr(again))
            newer = json.loads(manifest)
            newer["version"] = "0.2.1"
            newer = json.dumps(newer).encode()
            Feed.files = {"/latest.json": newer, package_path: package}
            # The probe itself finds a handle that is still open.
            held = driver.call("POST", "/execute/async", {"script": ds.ASYNC % (
                "return (await window.__VQR_SHELL__.invoke('plugin:updater|check', {})).rid;"),
                "args": []}).get("ok")
            check("an offer still held is found", open_offers(driver) == [held], repr(held))
            agents = {agent for path, agent in Feed.seen if path in Feed.files}
            check("the native updater fetched the manifest and the package",
                  {"/latest.json", package_path} <= {path for path, _ in Feed.seen} and
                  agents == {"vqr-updater/0.1.1"}, repr(Feed.seen))
            check("the installed version file says 0.2.0",
                  read(os.path.join(first, VERSION_FILE)) == "0.2.0\n",
                  repr(read(os.path.join(first, VERSION_FILE))))
            check("the new bundle's marker is installed",
                  read(os.path.join(first, MARKER)) == MARKER_TEXT)
            check("the installed executable is still there",
                  os.access(os.path.join(prefix, "bin", "vqr-desktop"), os.X_OK))
            check("nothing is left beside the installed folder",
                  siblings(first) == [os.path.basename(first)], repr(siblings(first)))
            driver.close_app()
            with open(outbox, "rb") as f:
                check("the agent's outbox is untouched by the update", f.read() == outbox_bytes)
            check("the agent's web data is still in its folder",
                  os.path.isdir(os.path.join(data_dir, "webview")), repr(os.listdir(data_dir)))
            check("the prefix outside the bundle folder and the data is unchanged",
                  tree_digest(prefix, skip={first, data_dir, install_lock(first)}) == shared_before)
            driver.start_app(os.path.join(prefix, "bin", "vqr-desktop"))
            driver.log_in(token, USER)
            check_shown_version(driver, "v0.2.0", "restarted after the update")
            driver.close_app()

            # A fresh install folder and a fresh start; the feed now serves the
            # package with one byte changed under the same signature.
            second_prefix = os.path.join(work, "second", ".local")
            second = install_bundle(args.cmake, args.build, second_prefix, args.bundle_dir)
            before = tree_digest(second_prefix)
            tampered = bytearray(package)
            tampered[len(tampered) // 2] ^= 0x01
            Feed.files = {"/latest.json": newer, package_path: bytes(tampered)}
            Feed.seen.clear()
            driver.start_app(os.path.join(second, "vqr_desktop"))
            driver.log_in(token, USER)
            toasts = press_update(driver, out_dir, "tampered.png")
            check("a tampered package ends with the failure told in Chinese",
                  toasts[-1] == FAILED_PREFIX + UNTRUSTED_TEXT, repr(toasts[-3:]))
            check("the tampered package was downloaded", package_path in {p for p, _ in Feed.seen},
                  repr(Feed.seen))
            check("no restart request", INSTALLED_TEXT not in toasts, repr(toasts))
            check("the installed prefix is byte-for-byte unchanged",
                  tree_digest(second_prefix) == before)
            check("the installed version file still says 0.1.1",
                  read(os.path.join(second, VERSION_FILE)) == "0.1.1\n")
            check("nothing is left beside the installed folder after the failure",
                  siblings(second) == [os.path.basename(second)], repr(siblings(second)))
            driver.close_app()
        finally:
            driver.stop()
            if ds.FAILURES:
                print("WebKitWebDriver stderr:\n" + driver.stderr_tail(), file=sys.stderr)
    finally:
        feed.shutdown()


class Args:
    def __init__(self, argv):
        self.cmake, build, devserver, release, out_dir, self.bundle_dir = argv[1:7]
        self.build = os.path.abspath(build)
        self.devserver = os.path.abspath(devserver)
        self.release = os.path.abspath(release)
        self.out_dir = os.path.abspath(out_dir)


def main():
    if len(sys.argv) != 7:
        raise SystemExit(__doc__.split("\n\n")[1])
    args = Args(sys.argv)
    os.makedirs(args.out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vqr-update-e2e-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    server, _ = ds.start_devserver(args.devserver, work, USER, PASSWORD)
    xvfb, display = ds.start_xvfb()
    try:
        token = ds.api_token(USER, PASSWORD)
        drive(args, work, args.out_dir, ds.app_env(display, home), token)
    finally:
        ds.stop(server)
        ds.stop(xvfb)
        shutil.rmtree(work, ignore_errors=True)
    ds.finish()


if __name__ == "__main__":
    main()
