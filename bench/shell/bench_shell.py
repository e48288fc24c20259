#!/usr/bin/env python3
"""Start-up, memory and IPC of vqr_desktop as ratios to the floor program.

Usage: bench_shell.py --app PATH/vqr_desktop [--page DIR] [--floor DIR]
                      [--work DIR] [--runs N] [--ipc N] [--cold] [--ipc-only]

Builds the floor (default: ../shared/floor beside the repository) out of tree
under --work, starts one Xvfb, and alternates three programs run by run with
WEBKIT_DISABLE_DMABUF_RENDERER=1: the bare floor (one heading), the
same-screen floor (`floor --page DIR`: the platform painting our built UI's
first screen, DIR, with its scripts dropped; default: the ui/dist folder of
the app's build tree) and ours. The start-up runs share one fresh home
folder, after a warm-up run of each program; with --cold every start-up run
gets a home, data, state and cache folder of its own, as a first start of a
new user has (the system's file cache stays warm). Each run is sampled as the floor's
treemon.py samples (peak Pss summed over the whole process tree). Prints
"name value unit" lines: the absolute medians of all three, the ratios
startup_ratio, memory_ratio and ipc_ratio (ours / bare floor) and
page_startup_ratio and page_memory_ratio (ours / same-screen floor), each
with the range over the rounds, and then, as "# " lines, where the time to
the first paint goes: the start-up marks (ours from the bench hooks, the
floors' from their --verbose trace) as medians in milliseconds since exec,
how much of our lead over the bare floor each step between two shared points
adds, and each process's settled Pss in all three.

The round trips alternate ours with the bare floor answering in its message
handler (`floor --ipc N`, what ipc_ratio divides by) and with the floor
answering after a hop to a worker thread and back (`floor --ipc N --worker`,
printed as floor_worker_ipc_rtt_p50 and ipc_worker_ratio): the platform's
cost of running a command off the GTK thread. --ipc-only runs the round trips
alone, without the start-up rounds.

On a machine where others run display tests in network namespaces of their
own, run it in one too (unshare -n sh -c 'ip link set lo up && python3 ...'):
their X servers and this one otherwise take each other's display sockets.
"""
import argparse
import importlib.util
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
from vqr_test.desktop import start_xvfb  # the desktop tests' X server start

# Points of the way to the first frame that both programs pass: our mark, the
# floor's trace line (a prefix of it), or None where the floor has no such
# point. Each point is the first line that matches.
SHARED_POINTS = [
    ("process start", "process-start", "main"),
    ("GTK initialised", "gtk-initialised", "gtk_init done"),
    ("window shown", "window-shown", "window shown"),
    ("page requested", "page-requested", None),
    ("main loop entered", "main-loop-entered", None),
    ("document served", "asset-served /index.html", "floor://app/index.html"),
    ("load committed", "load-committed", "load committed"),
    ("first screen in document", "vqr:first-screen-in-document", None),
    ("module evaluated", "vqr:module-evaluated", None),
    ("DOMContentLoaded", "dom-content-loaded", None),
    ("first render", "vqr:first-render", None),
    ("first paint", "first-paint", "painted message received"),
]

OURS_MARK = re.compile(r"^vqr-mark: +(-?[\d.]+) ms (\S+)(?: (.*))?$")
FLOOR_TRACE = re.compile(r"^floor: +(-?[\d.]+) ms (.*)$")


def emit(name, value, unit):
    print(f"{name} {value:.3f} {unit}", flush=True)


def ours_marks(stderr, figures):
    """Our marks of one run in ms since exec: {name: ms}, each asset as its own name."""
    marks = {}
    for line in stderr.splitlines():
        m = OURS_MARK.match(line)
        if not m:
            continue
        name = m.group(2)
        if name == "asset-served" and m.group(3):
            path, _, size = m.group(3).partition(" ")
            name = f"asset-served {path}"
            marks.setdefault(f"bytes {path}", float(size or 0))
        marks.setdefault(name, float(m.group(1)))
    if "first-paint" not in marks or "exec_to_first_paint" not in figures:
        return {}
    exec_to_start = figures["exec_to_first_paint"] - marks["first-paint"]
    return {k: (v if k.startswith("bytes ") else v + exec_to_start) for k, v in marks.items()}


def floor_marks(stderr, figures):
    """The floor's --verbose trace of one run in ms since exec."""
    if "first_paint_since_main" not in figures or "exec_to_first_paint" not in figures:
        return {}
    exec_to_main = figures["exec_to_first_paint"] - figures["first_paint_since_main"]
    marks = {"main": exec_to_main}
    for line in stderr.splitlines():
        m = FLOOR_TRACE.match(line)
        if m:
            marks.setdefault(m.group(2).strip(), float(m.group(1)) + exec_to_main)
    return marks


def median_marks(runs):
    keys = {k for r in runs for k in r}
    return {k: statistics.median([r[k] for r in runs if k in r]) for k in keys}


def floor_point(marks, prefix):
    for key, value in marks.items():
        if key.startswith(prefix):
            return value
    return None


def print_where(ours, floor, page):
    """The table of where the time over the bare floor goes, as '# ' lines;
    the same-screen floor's points beside it."""
    print("# where the time to the first paint goes (medians, ms since exec)")
    print(f"# {'point':<44} {'ours':>9} {'floor':>9} {'over':>9} {'step':>9} {'page':>9}")
    rows = []
    for label, our_key, floor_key in SHARED_POINTS:
        if our_key in ours:
            theirs = floor_point(floor, floor_key) if floor_key else None
            same_screen = floor_point(page, floor_key) if floor_key else None
            rows.append((ours[our_key], label, theirs, same_screen))
    for key, value in ours.items():
        if key.startswith("asset-served ") and key != "asset-served /index.html":
            path = key.split(" ", 1)[1]
            size = ours.get(f"bytes {path}", 0)
            rows.append((value, f"  served {path} ({size / 1024:.1f} KiB)", None, None))
    rows.sort(key=lambda r: r[0])
    previous_over = 0.0
    for at, label, theirs, same_screen in rows:
        page_text = f"{same_screen:9.1f}" if same_screen is not None else f"{'':>9}"
        if theirs is None:
            print(f"# {label:<44} {at:9.1f} {'':>9} {'':>9} {'':>9} {page_text}")
            continue
        over = at - theirs
        print(f"# {label:<44} {at:9.1f} {theirs:9.1f} {over:+9.1f} {over - previous_over:+9.1f}"
              f" {page_text}")
        previous_over = over


def process_kind(name):
    """The web and network processes by their own names; the program's UI process as "ui"."""
    return name if name.startswith("WebKit") else "ui"


def print_memory(by_process):
    """Where the memory over each floor's is held, as '# ' lines."""
    print("# settled Pss by process (medians, MiB)")
    print(f"# {'process':<34} {'ours':>9} {'floor':>9} {'page':>9} {'over floor':>11} "
          f"{'over page':>10}")
    kinds = set()
    for who in by_process.values():
        kinds |= set(who)
    totals = {who: 0.0 for who in by_process}
    for kind in sorted(kinds):
        m = {who: statistics.median(v.get(kind, [0.0])) for who, v in by_process.items()}
        for who in totals:
            totals[who] += m[who]
        print(f"# {kind:<34} {m['ours']:9.1f} {m['floor']:9.1f} {m['page']:9.1f} "
              f"{m['ours'] - m['floor']:+11.1f} {m['ours'] - m['page']:+10.1f}")
    t = totals
    print(f"# {'sum':<34} {t['ours']:9.1f} {t['floor']:9.1f} {t['page']:9.1f} "
          f"{t['ours'] - t['floor']:+11.1f} {t['ours'] - t['page']:+10.1f}")


# A start-up or IPC run takes seconds; one that has not ended after this long
# hangs (seen now and then on a loaded machine, from either program).
RUN_LIMIT_S = 90


def kill_hung_children(limit_s, spare):
    """Kills every child of this process that has run longer than `limit_s`, but the
    processes in `spare` (the X server lives through the whole bench)."""
    ticks = os.sysconf("SC_CLK_TCK")
    me = os.getpid()
    while True:
        time.sleep(5)
        with open("/proc/uptime") as f:
            uptime = float(f.read().split()[0])
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(entry) in spare:
                continue
            if int(fields[1]) == me and uptime - int(fields[19]) / ticks > limit_s:
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--page", default=None,
                    help="the built UI the same-screen floor paints (default: APP/../../ui/dist)")
    ap.add_argument("--floor", default=os.path.join(REPO, "..", "shared", "floor"))
    ap.add_argument("--work", default=None)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--ipc", type=int, default=5000)
    ap.add_argument("--cold", action="store_true", help="fresh user folders for every start")
    ap.add_argument("--ipc-only", action="store_true", help="only the command round trips")
    args = ap.parse_args()

    floor_src = os.path.abspath(args.floor)
    # The floor's own sampler, so both sides are measured alike.
    spec = importlib.util.spec_from_file_location("treemon", os.path.join(floor_src, "treemon.py"))
    treemon = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(treemon)

    work = args.work or tempfile.mkdtemp(prefix="vqr-bench-shell-")
    floor_build = os.path.join(work, "floor")
    subprocess.run(["cmake", "-S", floor_src, "-B", floor_build, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", floor_build, "-j2"], check=True, stdout=subprocess.DEVNULL)
    floor = os.path.join(floor_build, "floor")
    app = os.path.abspath(args.app)
    page = os.path.abspath(args.page or os.path.join(os.path.dirname(app), "..", "ui", "dist"))
    if not os.path.isfile(os.path.join(page, "index.html")):
        sys.exit(f"bench_shell: no built UI at {page} (give --page DIR)")

    homes = []

    def use_new_home():
        home = tempfile.mkdtemp(prefix="vqr-bench-home-")
        homes.append(home)
        os.environ.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                          XDG_STATE_HOME=os.path.join(home, "state"),
                          XDG_CACHE_HOME=os.path.join(home, "cache"))

    use_new_home()
    xvfb, display = start_xvfb()
    os.environ.update(DISPLAY=display, WEBKIT_DISABLE_DMABUF_RENDERER="1")
    for key in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        os.environ.pop(key, None)

    programs = {
        "floor": {"startup": [floor, "--startup", "--hold", "1500", "--verbose"],
                  "ipc": [floor, "--ipc", str(args.ipc)], "rtt": "ipc_c1_main_rtt_p50"},
        "page": {"startup": [floor, "--page", page, "--startup", "--hold", "1500", "--verbose"]},
        "floor_worker": {"ipc": [floor, "--ipc", str(args.ipc), "--worker"],
                         "rtt": "ipc_c1_worker_rtt_p50"},
        "ours": {"startup": [app, "--bench-startup", "--bench-hold", "1500"],
                 "ipc": [app, "--bench-ipc", str(args.ipc)], "rtt": "ipc_rtt_p50"},
    }
    samples = {who: {"paint": [], "pss": [], "rtt": []} for who in programs}
    by_process = {who: {} for who in programs}  # settled Pss per process kind
    timelines = {who: [] for who in programs}
    read_marks = {"floor": floor_marks, "page": floor_marks, "ours": ours_marks}

    def once(cmd, sample):
        for attempt in range(3):
            rc, figures, _, err = treemon.one_run(cmd, 0.02, sample)
            if rc != -signal.SIGKILL:
                break
            print(f"# {os.path.basename(cmd[0])} hung and was started again", flush=True)
        if rc != 0:
            sys.exit(f"bench_shell: {' '.join(cmd)} exited {rc}\n{err[-2000:]}")
        return figures, err

    watchdog = threading.Thread(target=kill_hung_children, args=(RUN_LIMIT_S, {xvfb.pid}),
                                daemon=True)
    watchdog.start()

    try:
        for who, p in programs.items():  # warm-up: page cache, fontconfig, first-run files
            if "startup" in p:
                once(p["startup"], False)
        for _ in range(0 if args.ipc_only else args.runs):
            for who, p in programs.items():
                if "startup" not in p:
                    continue
                if args.cold:
                    use_new_home()
                figures, err = once(p["startup"], True)
                samples[who]["paint"].append(figures["exec_to_first_paint"])
                samples[who]["pss"].append(figures["tree_pss_peak"])
                for key, value in figures.items():
                    if key.startswith("pss_last_"):
                        by_process[who].setdefault(process_kind(key[9:]), []).append(value)
                timelines[who].append(read_marks[who](err, figures))
        for _ in range(args.runs):
            for who, p in programs.items():
                if "ipc" not in p:
                    continue
                figures, _ = once(p["ipc"], False)
                samples[who]["rtt"].append(figures[p["rtt"]])
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        for home in homes:
            shutil.rmtree(home, ignore_errors=True)

    med = {who: {k: statistics.median(v) for k, v in s.items() if v} for who, s in samples.items()}
    for who in ("floor", "page", "ours", "floor_worker"):
        if "paint" in med[who]:
            emit(f"{who}_exec_to_first_paint", med[who]["paint"], "ms")
            emit(f"{who}_tree_pss_peak", med[who]["pss"], "MiB")
        if "rtt" in med[who]:
            emit(f"{who}_ipc_rtt_p50", med[who]["rtt"], "us")
    ratios = [("ipc_ratio", "rtt", "floor"), ("ipc_worker_ratio", "rtt", "floor_worker")]
    if not args.ipc_only:
        ratios = [("startup_ratio", "paint", "floor"), ("memory_ratio", "pss", "floor")] + ratios
        ratios += [("page_startup_ratio", "paint", "page"), ("page_memory_ratio", "pss", "page")]
    for name, key, floor_kind in ratios:
        emit(name, med["ours"][key] / med[floor_kind][key], "ratio")
    # The spread: runs alternate, so each of ours is paired with the floors'
    # runs of the same round.
    for name, key, floor_kind in ratios:
        pairs = [o / f for o, f in zip(samples["ours"][key], samples[floor_kind][key]) if f]
        if pairs:
            emit(f"{name}_min", min(pairs), "ratio")
            emit(f"{name}_max", max(pairs), "ratio")
    emit("runs", args.runs, "count")
    emit("cold", 1 if args.cold else 0, "bool")
    if not args.ipc_only:
        print_where(*(median_marks(timelines[who]) for who in ("ours", "floor", "page")))
        print_memory({who: kinds for who, kinds in by_process.items() if who != "floor_worker"})

if __name__ == "__main__":
    main()
