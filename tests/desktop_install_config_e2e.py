#!/usr/bin/env python3
"""The machine's configuration file in the real window.

Usage: desktop_install_config_e2e.py VQR_DESKTOP OUT_DIR CMAKE BUILD_DIR BUNDLE_DIR

A test build started with --automation reads the file VQR_TEST_INSTALL_CONFIG
names in place of /etc/qarvel-workbench/config.json, owned by the account that
runs the test in place of root. With a safe file naming a server, the page
is handed that server, the HTTP bridge admits it and no longer the maker's
servers, and the log says so after the run's first line, which names the
version. A file others may write is ignored with a log line, and the
build's servers stay. The page also learns who updates the installation:
the application itself, or, for a bundle marked as the package manager's (as
the Debian package marks it), the package manager. Runs its own Xvfb;
contacts no server.
"""
import glob
import os
import re
import json
import shutil
import subprocess
import sys
import tempfile

from vqr_test import desktop as ds
from vqr_test.desktop import check

ORIGIN = "https://inspect.corp.example:8443"
MAKER = "https://app.qarvel.example:30333"

ADMITS = """
const done = arguments[arguments.length - 1];
window.__VQR_SHELL__.invoke('plugin:http|fetch', {method: 'GET', url: arguments[0], headers: []})
  .then((rid) => window.__VQR_SHELL__.invoke('plugin:resources|close', {rid}).then(() => 'admitted'),
        (err) => String(err))
  .then(done);
"""


def log_lines(home):
    files = glob.glob(os.path.join(home, "state", "*", "logs", "*.log"))
    if not files:
        return []
    with open(files[0], encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def names_version(line):
    return re.search(r"\]\[vqr_desktop_lib\]\[INFO\] vqr-desktop \d+\.\d+\.\d+\S* starting$",
                     line) is not None


def start(binary, config, home):
    xvfb, display = ds.start_xvfb()
    driver = ds.Driver(ds.app_env(display, home, VQR_TEST_INSTALL_CONFIG=config))
    driver.start_app(binary)
    return xvfb, driver


def stop(xvfb, driver):
    driver.close_app()
    driver.stop()
    ds.stop(xvfb)


def admits(driver, url):
    return driver.call("POST", "/execute/async", {"script": ADMITS, "args": [url]})


def main():
    binary, out, cmake, build, bundle_dir = sys.argv[1:6]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    home = tempfile.mkdtemp(prefix="vqr-install-config-")
    folder = os.path.join(home, "etc")
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    config = os.path.join(folder, "config.json")
    with open(config, "w", encoding="utf-8") as f:
        f.write('{"apiOrigin": "HTTPS://Inspect.Corp.Example:8443/"}\n')
    os.chmod(config, 0o644)
    try:
        xvfb, driver = start(binary, config, home)
        try:
            handed = driver.script("return window.__VQR_INSTALL__ || null;")
            check("the page is handed the machine's server and who updates it",
                  handed == {"apiOrigin": ORIGIN, "updates": "self"}, repr(handed))
            check("the bridge admits the machine's server",
                  admits(driver, ORIGIN + "/api/ledger/rows") == "admitted")
            refused = admits(driver, MAKER + "/api/ledger/rows")
            check("the bridge no longer admits the maker's server", "not allowed" in refused,
                  refused)
        finally:
            stop(xvfb, driver)
        lines = log_lines(home)
        check("the run's first log line names the version", bool(lines) and names_version(lines[0]),
              "\n".join(lines[:3]))
        check("the log names the server and the file",
              any(f"server {ORIGIN} from {config}" in line for line in lines), "\n".join(lines))
        first_run = len(lines)

        os.chmod(config, 0o664)
        xvfb, driver = start(binary, config, home)
        try:
            handed = driver.script("return window.__VQR_INSTALL__ || null;")
            check("a group-writable file hands the page no server", handed == {"updates": "self"},
                  repr(handed))
            check("the bridge keeps the maker's server",
                  admits(driver, MAKER + "/api/ledger/rows") == "admitted")
        finally:
            stop(xvfb, driver)
        lines = log_lines(home)[first_run:]
        check("the second run's first log line names the version",
              bool(lines) and names_version(lines[0]), "\n".join(lines[:3]))
        check("the log says why the file was ignored",
              any(f"ignoring {config}: the file may be written by group or others" in line
                  and "[WARN]" in line for line in lines), "\n".join(lines))

        # The bundle as the Debian package lays it out: marked as the
        # package manager's.
        prefix = os.path.join(home, "prefix")
        subprocess.run([cmake, "--install", build, "--prefix", prefix, "--component", "bundle"],
                       check=True, stdout=subprocess.DEVNULL)
        marker_path = os.path.join(prefix, bundle_dir, "bundle.json")
        with open(marker_path, encoding="utf-8") as f:
            marker = json.load(f)
        marker["updates"] = "package-manager"
        with open(marker_path, "w", encoding="utf-8") as f:
            json.dump(marker, f)
        xvfb, driver = start(os.path.join(prefix, bundle_dir, "vqr_desktop"), config, home)
        try:
            handed = driver.script("return window.__VQR_INSTALL__ || null;")
            check("a package manager's bundle says so to its page",
                  handed == {"updates": "package-manager"}, repr(handed))
        finally:
            stop(xvfb, driver)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    ds.finish()


if __name__ == "__main__":
    main()
