#!/usr/bin/env python3
"""Memory in use: the whole tree of vqr_desktop through an agent's day.

Usage: bench_in_use.py --app PATH/vqr_desktop --devserver PATH/vqr-devserver
                       [--minutes M] [--warmup-minutes W] [--edits N]
                       [--visits N] [--round-edits N] [--floor DIR]
                       [--jsc-heap] [--env NAME=VALUE ...]

Runs vqr-devserver on 127.0.0.1:8080 and vqr_desktop (a build with
automation, the `dev` preset) under an Xvfb of its own through
WebKitWebDriver. Run it in a network namespace of its own, with a default
route so that the page counts itself online as an agent's desk would:
  unshare -n sh -c 'ip link set lo up && ip route add default dev lo && python3 ...'
The agent logs in
through the login form, the ledger loads, and the agent makes N field edits
(default 50), every second one while the API is unavailable, so that it is
queued and then replayed by a sync run, and visits every screen N times
(default 10). Then the same day goes on in a loop for M minutes (default 30):
a round of edits (half queued and replayed) and a visit of every screen, with
the tree's settled Pss sampled after each round.

Prints "name value unit" lines: the tree's settled Pss and anonymous memory
and each process's after the set-up and at the end, and the growth per
hour of both figures of the tree and of
each process after the first W minutes (default 10, or a third of a shorter
loop) and over the last half of the loop, by least squares over the samples;
then, as "# " lines, where the web and UI processes' memory changed (their
mappings by kind, start against end) and the page's own figures (DOM nodes,
toasts). Each sample line also shows the web process's LazyFree (pages given
back with MADV_FREE that still count as anonymous) and, with --jsc-heap,
JavaScriptCore's heap after its recent collections, read from the log
JSC_logGC=1 makes it write: the JavaScript heap apart from WebKit's own
memory. --env passes WebKit's or JavaScriptCore's own switches to the
application.

Only WebDriver script calls that return plain values are used: an element
handed back to the driver is kept alive by the session for its whole life,
which would show as a leak of the page.
"""
import argparse
import importlib.util
import os
import re
import statistics
import tempfile
import time

from vqr_test import desktop as ds

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

treemon = None  # the floor's /proc reader, so all figures are read alike; see main()

USER = "soak-agent"
PASSWORD = "soak-Pa55 word"
SCREENS = [
    ("业务汇总台账", "tr[data-row-id]"),
    ("电梯台账", ".app-main table tbody tr"),
    ("检测机构", ".app-main table tbody tr"),
    ("设置", ".settings-card"),
]
TOAST_SHOWN_FN = ("(text) => [...document.querySelectorAll('.toast-item')]"
                  ".some((t) => t.innerText.includes(text))")
TOAST_SHOWN = "return (%s)(arguments[0]);" % TOAST_SHOWN_FN
FIELDS = ["owner", "contactPhone", "maintenanceCompany", "maintenancePerson", "businessOwner",
          "inspectionAgency", "note"]


def emit(name, value, unit):
    print(f"{name} {value:.3f} {unit}", flush=True)


def short(kind):
    return {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}.get(kind, kind)


def process_kind(name):
    return name if name.startswith("WebKit") else "ui"


def rollup(pid, keys=("Pss", "Anonymous")):
    """Figures of one process's smaps_rollup (by default Pss and anonymous memory), in MiB."""
    values = dict.fromkeys(keys, 0)
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in values:
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return tuple(values[k] / 1024 for k in keys)


def tree_memory(driver):
    """Pss and anonymous memory by process kind (MiB) of the application's tree, the driver
    left out. Pss shares a library's pages among every process that maps them, on the whole
    machine, so it moves when other WebKit programs start or end (and so does private
    memory, which counts a library's pages once no other process maps them); anonymous
    memory (heaps, the JavaScript heap) does not."""
    pss, anon = {}, {}
    for pid in treemon.tree(driver.proc.pid)[1:]:
        status = treemon.read_status(pid)
        if not status or status.get("Name") == "WebKitWebDriver":
            continue
        kind = process_kind(status["Name"])
        p, u = rollup(pid)
        pss[kind] = pss.get(kind, 0.0) + p
        anon[kind] = anon.get(kind, 0.0) + u
    return pss, anon


def pid_of(driver, kind):
    """The pid of the tree's process of one kind ("ui", "WebKitWebProces", ...)."""
    for pid in treemon.tree(driver.proc.pid)[1:]:
        status = treemon.read_status(pid)
        if status and status.get("Name") != "WebKitWebDriver" and \
                process_kind(status["Name"]) == kind:
            return pid
    return None


def web_pid(driver):
    return pid_of(driver, "WebKitWebProces")


def mapping_kind(path):
    if not path:
        return "anonymous"
    if path.startswith("["):
        return path
    base = os.path.basename(path)
    for key in ("javascriptcoregtk", "webkit2gtk", "libicu", "fonts", ".ttf", ".ttc", ".otf"):
        if key in path:
            return "font files" if key in ("fonts", ".ttf", ".ttc", ".otf") else key
    if base.startswith("memfd:") or path.startswith("/memfd:"):
        return "memfd"
    return "other files"


def smaps_by_kind(pid):
    """Pss (MiB) of one process's mappings, by kind."""
    kinds, kind = {}, None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                first = line.split(None, 1)[0]
                if "-" in first and not first.endswith(":"):
                    parts = line.split(None, 5)
                    kind = mapping_kind(parts[5].strip() if len(parts) > 5 else "")
                elif first == "Pss:" and kind:
                    kinds[kind] = kinds.get(kind, 0.0) + int(line.split()[1]) / 1024
    except OSError:
        pass
    return kinds


GC_END = re.compile(r"\[GC<(0x[0-9a-f]+)>: .*=> (\d+)kb, p=")


def jsc_heap_after_gc(log_path):
    """JavaScriptCore's heap after its recent collections (MiB; the least of the last ten, so
    a collection that ended mid-burst does not count), read from the GC log JSC_logGC writes:
    of the page's VM, the one whose heap is largest."""
    sizes = {}
    try:
        with open(log_path, errors="replace") as f:
            for line in f:
                m = GC_END.search(line)
                if m:
                    sizes.setdefault(m.group(1), []).append(int(m.group(2)) / 1024)
    except OSError:
        return float("nan")
    if not sizes:
        return float("nan")
    page = max(sizes.values(), key=max)
    return min(page[-10:])


def growth_per_hour(samples, since_s):
    """Least-squares slope of (seconds, MiB) samples from since_s on, in MiB per hour."""
    points = [(t, v) for t, v in samples if t >= since_s]
    if len(points) < 3:
        return float("nan")
    ts, vs = zip(*points)
    mt, mv = statistics.fmean(ts), statistics.fmean(vs)
    den = sum((t - mt) ** 2 for t in ts)
    return 3600 * sum((t - mt) * (v - mv) for t, v in points) / den if den else float("nan")


class Agent:
    """The agent's steps, each through the page's own events, each waited for."""

    def __init__(self, driver, admin):
        self.driver, self.admin = driver, admin
        self.edits = 0

    def script(self, body, *args):
        return self.driver.script(body, *args)

    def wait(self, what, body, *args, timeout=30):
        return ds.wait_for(what, lambda: self.script(body, *args), timeout=timeout, interval=0.1)

    def log_in(self):
        self.wait("the login form", "return !!document.querySelector('#login-password')"
                  " && !document.querySelector('#login-username').disabled;")
        time.sleep(1)  # the form's module hydrates it after the first paint
        for css, value in (("#login-username", USER), ("#login-password", PASSWORD)):
            self.set_field(css, value, leave=False)
        self.wait("the login button", "const b = [...document.querySelectorAll('button')]"
                  ".find((e) => e.innerText.replace(/\\s/g, '') === '登录');"
                  "if (!b || b.disabled) return false; b.click(); return true;")
        self.wait("the ledger", "return !!document.querySelector('tr[data-row-id]');")

    def set_field(self, css, value, leave=True):
        self.script(ds.SET_VALUE, css, value, leave)

    def visit(self, label, ready):
        self.wait(label, "const b = [...document.querySelectorAll('.nav-item')]"
                  ".find((e) => e.innerText.includes(arguments[0]));"
                  "if (!b) return false; b.click(); return true;", label)
        self.wait(f"{label} shown", "return !!document.querySelector(arguments[0])"
                  " && !document.querySelector('.app-main').innerText.includes('加载中…');", ready)

    def edit(self, offline):
        """One field edit of a ledger row; offline, the API is down until it is queued."""
        self.visit(*SCREENS[0])
        rows = self.script("return [...document.querySelectorAll('tr[data-row-id]')]"
                           ".map((r) => r.dataset.rowId);")
        row = rows[self.edits % len(rows)]
        field = FIELDS[self.edits % len(FIELDS)]
        self.edits += 1
        self.wait("the last toast gone", "return !(%s)(arguments[0]);" % TOAST_SHOWN_FN,
                  "暂存" if offline else "已保存", timeout=10)
        if offline:
            ds.api_mode(self.admin, "unavailable")
        self.script("document.querySelector(`tr[data-row-id=\"${arguments[0]}\"]`).click();", row)
        self.wait("the edit sheet", "return !!document.querySelector(arguments[0]);",
                  f"#ledger-field-{field}")
        self.set_field(f"#ledger-field-{field}", f"在用 {self.edits} {time.time():.0f}")
        outcome = "暂存" if offline else "已保存（在线直写）"
        self.wait(f"the toast {outcome}", TOAST_SHOWN, outcome)
        self.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
        self.wait("the sheet closed", "return !document.querySelector(arguments[0]);",
                  f"#ledger-field-{field}")
        if offline:
            ds.api_mode(self.admin, "normal")

    def replay(self):
        """Runs the banner's sync until no edit waits, settling a conflict as the agent would."""
        def synced():
            return self.script("""
              const b = [...document.querySelectorAll('.banner button')]
                .find((e) => e.innerText.includes('立即同步'));
              if (b && !b.disabled) b.click();
              // The agent's own edit can conflict with itself: settle it with the local copy.
              const find = (css, text) => [...document.querySelectorAll(css)]
                .find((e) => e.innerText.includes(text));
              const keepLocal = find('.conflict-card button', '以本地为准');
              if (keepLocal) keepLocal.click();
              else find('.banner button', '处理冲突')?.click();
              const badge = document.querySelector('.app-topbar .badge');
              const pending = /(\\d+) 条待同步/.exec(badge ? badge.innerText : '');
              return !document.querySelector('.banner') || (pending && pending[1] === '0');""")
        try:
            ds.wait_for("the replay", synced, timeout=120, interval=1.0)
        except SystemExit:
            state = self.script("return [document.querySelector('.banner')?.innerText,"
                                " document.querySelector('.app-topbar .badge')?.innerText,"
                                " [...document.querySelectorAll('.toast-item')]"
                                ".map((t) => t.innerText)];")
            raise SystemExit(f"the replay did not end: banner, badge, toasts = {state}")

    def round(self, edits, visits):
        for i in range(edits):
            self.edit(offline=i % 2 == 1)
        self.replay()
        for _ in range(visits):
            for screen in SCREENS:
                self.visit(*screen)
        self.visit(*SCREENS[0])

    def page_figures(self):
        return self.script("""
          return {nodes: document.getElementsByTagName('*').length,
                  toasts: document.querySelectorAll('.toast-item').length};""")


def settle(seconds=3):
    time.sleep(seconds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--warmup-minutes", type=float, default=None)
    ap.add_argument("--edits", type=int, default=50)
    ap.add_argument("--visits", type=int, default=10)
    ap.add_argument("--round-edits", type=int, default=6)
    ap.add_argument("--jsc-heap", action="store_true",
                    help="log JavaScriptCore's collections (JSC_logGC) and report its heap "
                         "after collection next to the process figures")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="an environment variable for the application (WebKit's and "
                         "JavaScriptCore's own switches), repeatable")
    ap.add_argument("--floor", default=os.path.join(REPO, "..", "shared", "floor"),
                    help="the floor program's folder, for its /proc reader treemon.py")
    args = ap.parse_args()
    global treemon
    # The floor's own sampler, so both sides are measured alike.
    spec = importlib.util.spec_from_file_location(
        "treemon", os.path.join(os.path.abspath(args.floor), "treemon.py"))
    treemon = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(treemon)
    warmup_s = 60 * (args.warmup_minutes if args.warmup_minutes is not None
                     else min(10, args.minutes / 3))
    app = os.path.abspath(args.app)

    with ds.agent_desk(os.path.abspath(args.devserver), "vqr-bench-in-use-", USER, PASSWORD) as (
            env, admin, _token):
        env.update(item.split("=", 1) for item in args.env)
        gc_log = None
        if args.jsc_heap:
            env["JSC_logGC"] = "1"
            gc_log = tempfile.NamedTemporaryFile(prefix="vqr-bench-jsc-", suffix=".log")
        driver = ds.Driver(env, stderr=gc_log if gc_log else ds.subprocess.PIPE)
        try:
            driver.start_app(app)
            agent = Agent(driver, admin)
            agent.log_in()
            # The set-up: N edits, half queued and replayed, and N visits of every screen.
            for i in range(0, args.edits, 10):
                agent.round(min(10, args.edits - i), 0)
            for _ in range(args.visits):
                for screen in SCREENS:
                    agent.visit(*screen)
            agent.visit(*SCREENS[0])
            settle()
            start_kinds, start_anon = tree_memory(driver)
            start_maps = {k: smaps_by_kind(pid_of(driver, k)) for k in ("WebKitWebProces", "ui")}
            start_page = agent.page_figures()
            start_jsc = jsc_heap_after_gc(gc_log.name) if gc_log else None
            t0 = time.monotonic()
            series = {}
            rounds = 0
            while time.monotonic() - t0 < 60 * args.minutes:
                agent.round(args.round_edits, 1)
                rounds += 1
                settle()
                at = time.monotonic() - t0
                kinds, anon = tree_memory(driver)
                # Pages the allocator gave back with MADV_FREE stay counted as anonymous
                # until the kernel needs them: LazyFree tells them apart.
                lazy = rollup(web_pid(driver), ("LazyFree",))[0]
                for figure, values in (("pss", kinds), ("anon", anon)):
                    series.setdefault(("tree", figure), []).append((at, sum(values.values())))
                    for kind, value in values.items():
                        series.setdefault((kind, figure), []).append((at, value))
                print(f"# {at / 60:6.1f} min  Pss tree {sum(kinds.values()):7.1f}  "
                      + "  ".join(f"{short(k)} {v:6.1f}" for k, v in sorted(kinds.items()))
                      + f"  | anonymous tree {sum(anon.values()):7.1f}  "
                      + "  ".join(f"{short(k)} {v:6.1f}" for k, v in sorted(anon.items()))
                      + f"  | web lazy-free {lazy:5.1f}"
                      + (f"  | jsc heap {jsc_heap_after_gc(gc_log.name):5.1f}" if gc_log else ""),
                      flush=True)
            end_kinds, end_anon = tree_memory(driver)
            end_maps = {k: smaps_by_kind(pid_of(driver, k)) for k in ("WebKitWebProces", "ui")}
            end_page = agent.page_figures()
            end_jsc = jsc_heap_after_gc(gc_log.name) if gc_log else None
        finally:
            driver.stop()

    for figure, start, end in (("pss", start_kinds, end_kinds),
                               ("anon", start_anon, end_anon)):
        emit(f"in_use_tree_{figure}_start", sum(start.values()), "MiB")
        emit(f"in_use_tree_{figure}_end", sum(end.values()), "MiB")
        for kind in sorted(end):
            emit(f"in_use_{short(kind)}_{figure}_start", start.get(kind, 0.0), "MiB")
            emit(f"in_use_{short(kind)}_{figure}_end", end[kind], "MiB")
    half = 30 * args.minutes
    for (kind, figure), samples in sorted(series.items()):
        emit(f"in_use_{short(kind)}_{figure}_growth_after_warmup",
             growth_per_hour(samples, warmup_s), "MiB/h")
        emit(f"in_use_{short(kind)}_{figure}_growth_last_half", growth_per_hour(samples, half),
             "MiB/h")
    if gc_log:
        emit("in_use_jsc_heap_start", start_jsc, "MiB")
        emit("in_use_jsc_heap_end", end_jsc, "MiB")
    emit("in_use_minutes", args.minutes, "min")
    emit("in_use_rounds", rounds, "count")
    emit("in_use_edits", agent.edits, "count")
    for process, start_map in start_maps.items():
        end_map = end_maps[process]
        print(f"# {short(process)} process mappings by kind (Pss, MiB): start, end, change")
        for kind in sorted(set(start_map) | set(end_map), key=lambda k: -end_map.get(k, 0)):
            s, e = start_map.get(kind, 0.0), end_map.get(kind, 0.0)
            print(f"# {kind:<32} {s:8.1f} {e:8.1f} {e - s:+8.1f}")
    print(f"# page at start {start_page}, at end {end_page}")


if __name__ == "__main__":
    main()
