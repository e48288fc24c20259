#!/usr/bin/env python3
"""Start-up, memory and IPC of vqr_desktop as ratios to the floor program.

Usage: bench_shell.py --app PATH/vqr_desktop [--floor DIR] [--work DIR]
                      [--runs N] [--ipc N]

Builds the floor (default: ../shared/floor beside the repository) out of tree
under --work, starts one Xvfb, and alternates the two programs run by run with
WEBKIT_DISABLE_DMABUF_RENDERER=1. Each run is sampled as the floor's
treemon.py samples (peak Pss summed over the whole process tree). Prints
"name value unit" lines: the absolute medians of both, then the ratios
startup_ratio, memory_ratio and ipc_ratio (ours / floor).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile


def start_xvfb():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        display = f.readline().strip()
    if not display:
        sys.exit("bench_shell: Xvfb did not report a display")
    return xvfb, ":" + display


def emit(name, value, unit):
    print(f"{name} {value:.3f} {unit}", flush=True)


def main():
    repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--floor", default=os.path.join(repo, "..", "shared", "floor"))
    ap.add_argument("--work", default=None)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--ipc", type=int, default=5000)
    args = ap.parse_args()

    floor_src = os.path.abspath(args.floor)
    sys.path.insert(0, floor_src)
    import treemon  # the floor's own sampler, so both sides are measured alike

    work = args.work or tempfile.mkdtemp(prefix="vqr-bench-shell-")
    floor_build = os.path.join(work, "floor")
    subprocess.run(["cmake", "-S", floor_src, "-B", floor_build, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", floor_build, "-j2"], check=True, stdout=subprocess.DEVNULL)
    floor = os.path.join(floor_build, "floor")
    app = os.path.abspath(args.app)

    home = tempfile.mkdtemp(prefix="vqr-bench-home-")
    xvfb, display = start_xvfb()
    os.environ.update(DISPLAY=display, WEBKIT_DISABLE_DMABUF_RENDERER="1", HOME=home,
                      XDG_DATA_HOME=os.path.join(home, "data"),
                      XDG_STATE_HOME=os.path.join(home, "state"),
                      XDG_CACHE_HOME=os.path.join(home, "cache"))
    for key in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        os.environ.pop(key, None)

    programs = {
        "floor": {"startup": [floor, "--startup", "--hold", "1500"],
                  "ipc": [floor, "--ipc", str(args.ipc)], "rtt": "ipc_c1_main_rtt_p50"},
        "ours": {"startup": [app, "--bench-startup", "--bench-hold", "1500"],
                 "ipc": [app, "--bench-ipc", str(args.ipc)], "rtt": "ipc_rtt_p50"},
    }
    samples = {who: {"paint": [], "pss": [], "rtt": []} for who in programs}

    def once(cmd, sample):
        rc, figures, _, err = treemon.one_run(cmd, 0.02, sample)
        if rc != 0:
            sys.exit(f"bench_shell: {' '.join(cmd)} exited {rc}\n{err[-2000:]}")
        return figures

    try:
        for who, p in programs.items():  # warm-up: page cache, fontconfig, first-run files
            once(p["startup"], False)
        for _ in range(args.runs):
            for who, p in programs.items():
                figures = once(p["startup"], True)
                samples[who]["paint"].append(figures["exec_to_first_paint"])
                samples[who]["pss"].append(figures["tree_pss_peak"])
        for _ in range(args.runs):
            for who, p in programs.items():
                figures = once(p["ipc"], False)
                samples[who]["rtt"].append(figures[p["rtt"]])
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)

    med = {who: {k: statistics.median(v) for k, v in s.items()} for who, s in samples.items()}
    for who in ("floor", "ours"):
        emit(f"{who}_exec_to_first_paint", med[who]["paint"], "ms")
        emit(f"{who}_tree_pss_peak", med[who]["pss"], "MiB")
        emit(f"{who}_ipc_rtt_p50", med[who]["rtt"], "us")
    emit("startup_ratio", med["ours"]["paint"] / med["floor"]["paint"], "ratio")
    emit("memory_ratio", med["ours"]["pss"] / med["floor"]["pss"], "ratio")
    emit("ipc_ratio", med["ours"]["rtt"] / med["floor"]["rtt"], "ratio")
    emit("runs", args.runs, "count")


if __name__ == "__main__":
    main()
