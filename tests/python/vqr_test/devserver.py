"""Starts vqr-devserver on ephemeral loopback ports and talks to it over HTTP.

Only the Python standard library is used, so the tests run wherever python3 is.
"""

import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import urllib.parse

SERVER = None


def parse_server_arg():
    """Takes --server PATH off sys.argv (the rest goes to unittest)."""
    global SERVER
    if "--server" in sys.argv:
        i = sys.argv.index("--server")
        SERVER = sys.argv[i + 1]
        del sys.argv[i : i + 2]
    SERVER = SERVER or os.environ.get("VQR_DEVSERVER")
    if not SERVER:
        sys.exit("usage: test_*.py --server PATH_TO_vqr-devserver")


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.raw = body
        try:
            self.json = json.loads(body.decode("utf-8")) if body else None
        except ValueError:
            self.json = None

    @property
    def ok(self):
        return self.json is not None and self.json.get("ok") is True

    @property
    def data(self):
        return self.json["data"]

    @property
    def error(self):
        return self.json.get("error")

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def read_listening_line(proc):
    """The addresses the server prints as its first line once it listens.

    Raises RuntimeError with what came instead when the server exits first or
    prints something else."""
    first = proc.stdout.readline()
    try:
        line = json.loads(first)
    except ValueError:
        line = None
    if isinstance(line, dict) and line.get("event") == "listening":
        return line
    if not first:
        # Standard output closed: the server is on its way out.
        try:
            raise RuntimeError("devserver exited with status %d before it listened"
                               % proc.wait(timeout=20))
        except subprocess.TimeoutExpired:
            pass
    raise RuntimeError("devserver printed %r instead of its listening line" % first)


def spawn(binary, args, stderr=subprocess.DEVNULL):
    """The one way to start vqr-devserver: runs `binary` with `args` and waits
    for its listening line. Returns (process, addresses); its standard output
    stays open for what it prints next. When it does not listen, it is stopped
    and RuntimeError says why."""
    proc = subprocess.Popen([binary, *args], stdout=subprocess.PIPE, stderr=stderr, text=True)
    try:
        return proc, read_listening_line(proc)
    except RuntimeError:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stdout.close()
        raise


class DevServer:
    """One running server with its own data file."""

    def __init__(self, *extra, db=None, seed=7):
        self.tmp = tempfile.TemporaryDirectory(prefix="vqr-devserver-")
        self.db = db or os.path.join(self.tmp.name, "data.sqlite3")
        args = ["--port", "0", "--db", self.db, "--seed", str(seed), "--test-admin", *extra]
        self.proc, addresses = spawn(SERVER, args)
        self.port = addresses["port"]
        self.admin_port = int(addresses["admin"].rsplit(":", 1)[1])
        # What the server prints after its addresses, for the tests of its output.
        self.lines = [self.proc.stdout.readline().rstrip("\n") for _ in range(4)]
        self.token = None

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode

    def close(self):
        self.stop()
        self.tmp.cleanup()

    # -- HTTP ---------------------------------------------------------------

    def raw(self, method, path, body=None, headers=None, port=None):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return Reply(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()

    def call(self, method, path, body=None, token=..., query=None, headers=None):
        """A request as the workbench's client makes it."""
        if token is ...:
            token = self.token
        h = {"Content-Type": "application/json"}
        if token:
            h["Authorization"] = "Bearer " + token
        h.update(headers or {})
        if query:
            path += "?" + urllib.parse.urlencode(query)
        data = None if body is None else json.dumps(body, ensure_ascii=False).encode("utf-8")
        return self.raw(method, path, data, h)

    def login(self, username="demo", password="demo1234"):
        r = self.call("POST", "/api/auth/login", {"username": username, "password": password}, token=None)
        if not r.ok:
            raise RuntimeError("login failed: %s" % r.raw)
        self.token = r.data["token"]
        return self.token

    def admin(self, path, body=None):
        data = json.dumps(body or {}).encode("utf-8")
        return self.raw("POST", "/admin/" + path, data, {"Content-Type": "application/json"}, port=self.admin_port)

    # -- helpers ------------------------------------------------------------

    def all_ledger_rows(self, page_size=2):
        rows, cursor, pages = [], None, 0
        while True:
            q = {"pageSize": page_size}
            if cursor:
                q["cursor"] = cursor
            r = self.call("GET", "/api/ledger/rows", query=q)
            assert r.ok, r.raw
            rows += r.data["rows"]
            cursor = r.data["meta"].get("nextCursor")
            pages += 1
            if not cursor or pages > 10000:
                return rows

    def row(self, row_id):
        for row in self.all_ledger_rows(page_size=200):
            if row["id"] == row_id:
                return row
        return None

    def baseline(self):
        r = self.call("GET", "/api/sync/baseline")
        assert r.ok, r.raw
        return {b["id"]: b["version"] for b in r.data["rows"]}
