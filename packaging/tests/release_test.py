#!/usr/bin/env python3
"""Checks of the release build, run from the dev tree's ctest.

Usage: release_test.py build SOURCE_DIR RELEASE_DIR
       release_test.py switches RELEASE_DIR
       release_test.py deb RELEASE_DIR BUNDLE_DIR BUNDLE_ID
       release_test.py piuparts RELEASE_DIR SCRIPTS_DIR

build     configures the `release` preset into RELEASE_DIR (without an update
          key it must refuse; with an explicit empty one it builds), builds
          the executable and the update helper, and checks that both carry
          Debian's hardening: position-independent, relocations read-only and
          bound at start (RELRO, BIND_NOW), the stack protector and fortified
          libc calls, control-flow protection (endbr64 at branch targets and
          the IBT and SHSTK marks), no RPATH or RUNPATH.
switches  the release binary carries no test switch, and started with
          --automation and the test feed's variables it behaves as without
          them: under Xvfb, as an ordinary user, it draws its page with its
          web process in bubblewrap's sandbox and asks no feed for updates.
deb       `cpack -G DEB` makes the package; lintian finds no error, the desktop
          entry and the AppStream file validate, dependencies come from
          dpkg-shlibdeps and name the libraries opened at run time, the
          executable is stripped and links neither, the bundle is marked as
          the package manager's, both executables are hardened as in `build`,
          and the extracted package starts and draws.

piuparts  Debian's own install test of the package, in a fresh chroot of this
          machine's release from the archive apt uses: the package installs
          with its dependencies into a system that has no font at all, answers
          --version there without a display, brings a font fontconfig takes
          for Chinese text, and purging it leaves nothing of it (piuparts'
          scripts in SCRIPTS_DIR). Needs root and the archive; without either
          it says so and exits 77.

The sandboxed program never runs as root (WebKit would then disable its
sandbox for the whole machine): as root, the test runs it as the ordinary user
vqr-sandbox-test, made for it. Where bubblewrap cannot run, the test says why
and exits 77, which ctest counts as skipped. Talks to 127.0.0.1 only.
"""
import json
import os
import pwd
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from vqr_test.desktop import check, finish, start_xvfb  # the desktop tests' helpers

SKIP = 77
TEST_USER = "vqr-sandbox-test"


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout


# --- build -------------------------------------------------------------------

def build(source, release_dir):
    launchers = []
    if shutil.which("ccache"):
        launchers = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    # A release configured without naming its update key is refused.
    with tempfile.TemporaryDirectory(prefix="vqr-release-nokey-") as scratch:
        refused = subprocess.run(["cmake", "--preset", "release", "-S", source, "-B", scratch],
                                 cwd=source, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True)
        check("a release without an update key is refused at configure time",
              refused.returncode != 0 and "VQR_UPDATE_PUBKEY" in refused.stdout,
              refused.stdout[-800:])
    subprocess.run(["cmake", "--preset", "release", "-B", release_dir, "-DVQR_UPDATE_PUBKEY=",
                    *launchers], cwd=source, check=True, stdout=subprocess.DEVNULL)
    cache = open(os.path.join(release_dir, "CMakeCache.txt"), encoding="utf-8").read()
    for setting in ("CMAKE_BUILD_TYPE:STRING=Release", "VQR_AUTOMATION:BOOL=OFF",
                    "VQR_BENCH_HOOKS:BOOL=OFF", "VQR_WEB_SANDBOX:BOOL=ON",
                    "VQR_HARDEN:BOOL=ON",
                    "VQR_API_BASE_URL:STRING=https://app.qarvel.example:30333"):
        check(f"the release preset sets {setting}", setting in cache)
    subprocess.run(["cmake", "--build", release_dir, "--target", "vqr_desktop", "vqr_update_helper",
                    "vqr_icons", "vqr_man_page", "-j2"], check=True)
    for name in ("vqr_desktop", "vqr-update-helper"):
        check_hardening(os.path.join(release_dir, "bin", name))
    finish()


def check_hardening(binary):
    """What Debian's hardening flags leave in an executable, read with readelf:
    the helper runs as root, the application parses what the network sends."""
    name = os.path.basename(binary)
    header = run("readelf", "-W", "-h", binary)
    check(f"{name} is position-independent (PIE)",
          re.search(r"Type:\s+DYN", header) is not None, header)
    segments = run("readelf", "-W", "-l", binary)
    check(f"{name} has a GNU_RELRO segment", "GNU_RELRO" in segments)
    dynamic = run("readelf", "-W", "-d", binary)
    check(f"{name} binds every symbol at start (BIND_NOW)",
          re.search(r"\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b", dynamic)
          is not None, "\n".join(line for line in dynamic.splitlines() if "FLAGS" in line))
    check(f"{name} has no RPATH or RUNPATH",
          "(RPATH)" not in dynamic and "(RUNPATH)" not in dynamic,
          "\n".join(line for line in dynamic.splitlines() if "PATH)" in line))
    imports = set(re.findall(r"\bUND[ \t]+([^\s@]+)",
                             run("readelf", "-W", "--dyn-syms", binary)))
    check(f"{name} imports __stack_chk_fail (stack protector)", "__stack_chk_fail" in imports)
    fortified = sorted(s for s in imports if s.startswith("__") and s.endswith("_chk")
                       and s != "__stack_chk_fail")
    check(f"{name} imports fortified libc calls (__*_chk)", bool(fortified),
          repr(sorted(s for s in imports if s.startswith("__"))))
    notes = run("readelf", "-W", "-n", binary)
    check(f"{name} is marked for control-flow protection (IBT, SHSTK)",
          re.search(r"x86 feature: IBT, SHSTK", notes) is not None,
          "\n".join(line for line in notes.splitlines() if "Properties" in line))
    code = run("objdump", "-d", "--no-show-raw-insn", binary)
    check(f"{name} has indirect-branch targets marked (endbr64)", code.count("endbr64") > 100,
          code.count("endbr64"))


# --- running the release binary as an ordinary user ----------------------------

class User:
    """The account the sandboxed program runs as: the caller when it is not
    root, else the ordinary user made for this test."""

    def __init__(self):
        if os.geteuid() != 0:
            self.prefix = []
            self.uid, self.gid = os.getuid(), os.getgid()
            return
        try:
            entry = pwd.getpwnam(TEST_USER)
        except KeyError:
            run("useradd", "--system", "--user-group", "--no-create-home",
                "--shell", "/usr/sbin/nologin", "--comment", "Qarvel sandbox test", TEST_USER)
            entry = pwd.getpwnam(TEST_USER)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.prefix = ["runuser", "-u", TEST_USER, "--"]

    def own(self, path):
        for dirpath, dirs, files in os.walk(path):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirs + files]:
                os.lchown(name, self.uid, self.gid)


def flatpak_marker_gone():
    """WebKit leaves an empty /.flatpak-info when a sandboxed run was root and
    then runs everything unsandboxed; a real one means we are in Flatpak."""
    if not os.path.exists("/.flatpak-info"):
        return True
    if os.path.getsize("/.flatpak-info") == 0 and os.geteuid() == 0:
        os.remove("/.flatpak-info")
        print("removed the empty /.flatpak-info an earlier root run of a sandboxed WebKit left")
        return True
    print("skipped: /.flatpak-info is a real Flatpak marker; WebKit's sandbox cannot be judged here")
    return False


def bubblewrap_usable(user):
    if not shutil.which("bwrap"):
        return "bubblewrap (bwrap) is not installed"
    probe = subprocess.run(user.prefix + ["bwrap", "--ro-bind", "/", "/", "--dev", "/dev",
                                          "--proc", "/proc", "true"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if probe.returncode != 0:
        return "bubblewrap cannot make its namespaces here: " + probe.stdout.strip()
    return None


def screen_colours(display):
    """How many colours the X screen shows: the login page's text and fields
    give hundreds, an empty window two or three."""
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", display],
                          stdout=subprocess.PIPE, check=True).stdout
    fields = struct.unpack(">25I", dump[:100])
    header_size, width, height, byte_order = fields[0], fields[4], fields[5], fields[7]
    bpp, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
    if bpp != 32:
        return 0
    pixels = dump[header_size + ncolors * 12:]
    colours = set()
    for y in range(0, height, 4):
        row = pixels[y * bytes_per_line: y * bytes_per_line + width * 4]
        colours.update(row[i:i + 4] for i in range(0, len(row), 16))
    return len(colours)


def sandboxed_web_processes(uid):
    """Web processes of `uid` inside a PID namespace (bubblewrap's): their
    NSpid line has a second, inner number."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except OSError:
            continue
        if status.get("Name", "").startswith("WebKitWebProces") and \
                int(status.get("Uid", "-1").split()[0]) == uid:
            found.append((pid, len(status.get("NSpid", "").split()) > 1))
    return found


class Listener:
    """A loopback port that counts the connections made to it: a test feed
    the binary must never contact, over plain TCP or TLS."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self.sock.close()


def window_classes(display):
    """The WM_CLASS instance names of the X screen's top-level windows."""
    tree = subprocess.run(["xwininfo", "-root", "-children", "-display", display],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    names = set()
    for window in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M):
        prop = subprocess.run(["xprop", "-display", display, "-id", window, "WM_CLASS"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        found = re.search(r'= "([^"]*)"', prop)
        if found:
            names.add(found.group(1))
    return names


def start_and_judge(binary, user, label, args=(), extra_env=None, settle=12.0, wm_class=None):
    """Starts `binary` as `user` under its own Xvfb and checks that it draws
    its page with a sandboxed web process and stays up, and, given `wm_class`,
    that its window has that class; returns its log text."""
    home = tempfile.mkdtemp(prefix="vqr-release-home-")
    os.chmod(home, 0o755)
    for sub in ("cache", "data", "state", "config"):
        os.makedirs(os.path.join(home, sub))
    user.own(home)
    xvfb, display = start_xvfb()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY": display, "HOME": home,
           "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_DATA_HOME": os.path.join(home, "data"),
           "XDG_STATE_HOME": os.path.join(home, "state"),
           "XDG_CONFIG_HOME": os.path.join(home, "config"),
           "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "LANG": "C.UTF-8", **(extra_env or {})}
    app = subprocess.Popen(user.prefix + ["env", *[f"{k}={v}" for k, v in env.items()], binary,
                                          *args],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = []
    threading.Thread(target=lambda: output.extend(app.stdout), daemon=True).start()
    try:
        colours, sandboxed, deadline = 0, [], time.monotonic() + 60
        while time.monotonic() < deadline and app.poll() is None:
            time.sleep(1)
            colours = screen_colours(display)
            sandboxed = sandboxed_web_processes(user.uid)
            if colours > 50 and sandboxed:
                break
        check(f"{label}: the page is drawn", colours > 50, f"{colours} colours on the screen")
        check(f"{label}: the web process runs in bubblewrap's sandbox",
              bool(sandboxed) and all(inner for _, inner in sandboxed), repr(sandboxed))
        if wm_class is not None:
            classes = window_classes(display)
            check(f"{label}: the window's class is {wm_class}", wm_class in classes,
                  repr(classes))
        time.sleep(settle)
        check(f"{label}: still running", app.poll() is None, "".join(output)[-1500:])
    finally:
        if app.poll() is None:
            app.terminate()
            try:
                app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        xvfb.terminate()
        xvfb.wait()
    logs = []
    for dirpath, _, files in os.walk(os.path.join(home, "state")):
        for name in files:
            if name.endswith(".log"):
                with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                    logs.append(f.read())
    shutil.rmtree(home, ignore_errors=True)
    return "".join(output), "".join(logs)


def ready_for_sandbox():
    user = User()
    if not flatpak_marker_gone():
        sys.exit(SKIP)
    reason = bubblewrap_usable(user)
    if reason:
        print("skipped: " + reason)
        sys.exit(SKIP)
    return user


def readable_copy(path, user):
    """A copy of `path` the ordinary user can reach, wherever the build lies."""
    folder = tempfile.mkdtemp(prefix="vqr-release-bin-")
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(path))
    shutil.copy2(path, copy)
    os.chmod(copy, 0o755)
    return copy


# --- switches ------------------------------------------------------------------

def switches(release_dir):
    binary = os.path.join(release_dir, "bin", "vqr_desktop")
    data = open(binary, "rb").read()
    for text in (b"--automation", b"VQR_TEST_UPDATE", b"VQR_TEST_INSTALL_CONFIG", b"--bench-",
                 b"vqrbench", b"automation-started"):
        check(f"the release binary holds no {text.decode()!r}", text not in data)

    user = ready_for_sandbox()
    feed = Listener()
    origin = f"https://127.0.0.1:{feed.port}"
    copy = readable_copy(binary, user)
    try:
        # The silent update check runs 5 s after the page; a test feed, if the
        # binary read one, would be asked by then.
        _, log = start_and_judge(
            copy, user, "started with the test switches",
            args=["--automation", "--bench-startup", "--bench-ipc", "10"],
            extra_env={"VQR_TEST_UPDATE_ENDPOINT": origin + "/latest.json",
                       "VQR_TEST_UPDATE_PUBKEY": "dW50cnVzdGVk",
                       "VQR_TEST_UPDATE_CA_FILE": "/nonexistent/ca.pem"})
        check("no test feed was asked for an update", feed.connections == 0,
              f"{feed.connections} connection(s)")
        check("the log names no test feed", "test release feed" not in log, log[-800:])
    finally:
        feed.close()
        shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
    finish()


# --- deb -----------------------------------------------------------------------

def make_deb(release_dir):
    packages = os.path.join(release_dir, "packages")
    shutil.rmtree(packages, ignore_errors=True)
    subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(release_dir, "CPackConfig.cmake")],
                   cwd=release_dir, check=True, stdout=subprocess.DEVNULL)
    debs = [os.path.join(packages, n) for n in os.listdir(packages) if n.endswith(".deb")]
    if not check("cpack made one .deb", len(debs) == 1, repr(debs)):
        finish()
    return debs[0]


def deb(release_dir, bundle_dir, bundle_id):
    package = make_deb(release_dir)
    print(f"deb_size {os.path.getsize(package)} bytes ({os.path.basename(package)})", flush=True)

    lint = subprocess.run(["lintian", "--tag-display-limit", "0", package],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(lint.stdout, end="")
    findings = [line for line in lint.stdout.splitlines() if line.startswith(("E:", "W:"))]
    check("lintian reports no error and no warning", lint.returncode == 0 and not findings,
          "\n".join(findings))

    control = {field: run("dpkg-deb", "-f", package, field).strip()
               for field in ("Package", "Depends", "Architecture")}
    check("the dependencies come from the binary (dpkg-shlibdeps)",
          "libwebkit2gtk-4.1-0" in control["Depends"] and "libc6" in control["Depends"],
          control["Depends"])
    depends = [d.strip().split(" ")[0] for d in control["Depends"].split(",")]
    check("the package depends on the libraries opened at run time",
          "libcurl4" in depends and "libarchive13" in depends, control["Depends"])
    check("the package depends on a Chinese font",
          "fonts-noto-cjk | fonts-wqy-microhei" in control["Depends"], control["Depends"])

    root = tempfile.mkdtemp(prefix="vqr-deb-root-")
    os.chmod(root, 0o755)
    try:
        run("dpkg-deb", "-x", package, root)
        bundle = os.path.join(root, "usr", bundle_dir)
        executable = os.path.join(bundle, "vqr_desktop")
        check("the executable is stripped",
              "not stripped" not in run("file", "-L", executable), run("file", "-L", executable))
        for name in ("vqr_desktop", "vqr-update-helper"):
            check_hardening(os.path.join(bundle, name))
        needed = [line for line in run("readelf", "-d", executable).splitlines() if "(NEEDED)" in line]
        check("the executable links neither libcurl nor libarchive (opened on first use)",
              not any("libcurl" in line or "libarchive" in line for line in needed),
              "\n".join(needed))
        with open(os.path.join(bundle, "bundle.json"), encoding="utf-8") as f:
            marker = json.load(f)
        check("the bundle is marked as the package manager's",
              marker.get("id") == bundle_id and marker.get("updates") == "package-manager",
              repr(marker))
        check("the bundle folder holds only what its marker lists",
              sorted(set(os.listdir(bundle)) - {"bundle.json"}) == sorted(marker["entries"]),
              repr(os.listdir(bundle)))
        link = os.path.join(root, "usr", "bin", "vqr-desktop")
        check("/usr/bin/vqr-desktop leads to the bundle's executable",
              os.path.islink(link) and os.path.realpath(link) == os.path.realpath(executable))
        entry = os.path.join(root, "usr", "share", "applications", "vqr-desktop.desktop")
        validated = subprocess.run(["desktop-file-validate", entry], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        check("desktop-file-validate accepts the desktop entry", validated.returncode == 0,
              validated.stdout)
        check("the desktop entry starts /usr/bin/vqr-desktop",
              'Exec="/usr/bin/vqr-desktop"' in open(entry, encoding="utf-8").read())
        metainfo = os.path.join(root, "usr", "share", "metainfo", f"{bundle_id}.metainfo.xml")
        validated = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check("appstreamcli validates the metainfo", validated.returncode == 0, validated.stdout)
        hicolor = os.path.join(root, "usr", "share", "icons", "hicolor")
        missing = [size for size in ("16x16", "22x22", "24x24", "32x32", "48x48", "64x64",
                                     "128x128", "256x256", "512x512")
                   if not os.path.isfile(os.path.join(hicolor, size, "apps", "vqr-desktop.png"))]
        check("the hicolor icons from 16 to 512 px", not missing, repr(missing))
        check("a scalable hicolor icon",
              os.path.isfile(os.path.join(hicolor, "scalable", "apps", "vqr-desktop.svg")))
        check("a manual page", os.path.isfile(
            os.path.join(root, "usr", "share", "man", "man1", "vqr-desktop.1.gz")))
        check("README.Debian says what a purge leaves", "apt purge" in open(os.path.join(
            root, "usr", "share", "doc", "vqr-desktop", "README.Debian"), encoding="utf-8").read())
        answer = subprocess.run(["env", "-i", "HOME=/nonexistent", link, "--version"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check("vqr-desktop --version answers without a display",
              answer.returncode == 0 and re.fullmatch(r"vqr-desktop \d+\.\d+\.\d+\S*\n",
                                                      answer.stdout) is not None,
              answer.stdout)
        wm_class = re.search(r"^StartupWMClass=(.*)$", open(entry, encoding="utf-8").read(), re.M)

        # Started as the desktop entry starts it, the window's class is the
        # one the entry names, so that docks group the window under its icon.
        user = ready_for_sandbox()
        start_and_judge(link, user, "the extracted package", settle=2.0,
                        wm_class=wm_class.group(1) if wm_class else "")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    finish()


# --- piuparts --------------------------------------------------------------------

# Left by systemd-tmpfiles, which a dependency's installation runs, and owned
# by no package: piuparts cannot tell whose they are, and none is this
# package's.
TMPFILES_LEFTOVERS = ("/root/.ssh/", "/var/cache/private/", "/var/lib/private/",
                      "/var/log/private/", "/var/lib/systemd/coredump/",
                      "/var/lib/systemd/pstore/")


def archive():
    """This machine's Debian release and the archive apt installs it from."""
    release = "bookworm"
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                release = line.split("=", 1)[1].strip().strip('"') or release
    mirror = "http://deb.debian.org/debian"
    sources = "/etc/apt/sources.list.d/debian.sources"
    if os.path.exists(sources):
        for line in open(sources, encoding="utf-8"):
            if line.startswith("URIs:") and not line.split()[1].endswith("-security"):
                mirror = line.split()[1]
                break
    return release, mirror


def piuparts(release_dir, scripts_dir):
    if os.geteuid() != 0:
        print("skipped: piuparts builds its chroot as root")
        sys.exit(SKIP)
    release, mirror = archive()
    host = re.match(r"https?://([^/:]+)", mirror)
    try:
        socket.create_connection((host.group(1) if host else mirror, 80), timeout=10).close()
    except OSError as e:
        print(f"skipped: the archive {mirror} cannot be reached: {e}")
        sys.exit(SKIP)
    package = make_deb(release_dir)
    work = tempfile.mkdtemp(prefix="vqr-piuparts-")
    try:
        ignores = [arg for path in TMPFILES_LEFTOVERS for arg in ("--ignore", path)]
        started = time.monotonic()
        result = subprocess.run(["piuparts", "--distribution", release, "--mirror", mirror,
                                 "--scriptsdir", scripts_dir, "--tmpdir", work, *ignores, package],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(f"piuparts_seconds {time.monotonic() - started:.0f}", flush=True)
        out = result.stdout
        failures = [line for line in out.splitlines() if "FAIL" in line]
        check("piuparts installs and purges the package, leaving nothing",
              result.returncode == 0 and not failures,
              "\n".join(failures) + "\n" + out[-4000:])
        for text in ("no Chinese font before the install", "vqr-desktop --version: vqr-desktop ",
                     "Chinese text is drawn with: "):
            line = next((l for l in out.splitlines() if text in l), None)
            check(f"in the chroot: {text.strip(': ')}", line is not None)
            if line:
                print(line.strip())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__.split("\n\n")[1])
    what = sys.argv[1]
    if what == "build" and len(sys.argv) == 4:
        build(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
    elif what == "switches" and len(sys.argv) == 3:
        switches(os.path.abspath(sys.argv[2]))
    elif what == "deb" and len(sys.argv) == 5:
        deb(os.path.abspath(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif what == "piuparts" and len(sys.argv) == 4:
        piuparts(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
    else:
        raise SystemExit(__doc__.split("\n\n")[1])


if __name__ == "__main__":
    main()
