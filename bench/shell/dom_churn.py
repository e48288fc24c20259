#!/usr/bin/env python3
"""What one render of a screen's markup leaves behind in the bare web process.

Usage: dom_churn.py --page PATH/ui/dist [--work DIR] [--html FILE] [--seconds S]

Runs the floor program (../shared/floor, built into WORK/floor) under an Xvfb of its own,
driven by WebKitWebDriver, on our built document with its scripts dropped.
The page's body becomes the workbench's main area; the markup of one screen
(by default the ledger's, as the workbench renders it) is then put in and
taken out again in a loop inside the page, with a layout after each step and
a frame between rounds, as a screen visit does. The web process's anonymous
memory, read from outside, over the rounds gives KiB per round. Prints one
"name value unit" line per case:

  ledger               the markup as it is, with our style sheets
  ledger_field_first   the same, its text field taken out alone before the rest
  ledger_no_field      the markup without its text field
  ledger_released      the markup as it is, with the engine's store of resolved
                       style declarations emptied every 50 rounds the way the
                       workbench does it (ui/core/app/styleCache.ts)
  ..._unstyled         the four again with the style sheets switched off

No script of ours runs: whatever a case leaves behind is the engine's own.
The store of resolved declarations grows with every element styled anew and
is only emptied when the document's fonts change; the text field keeps the
tree it was removed in. In the workbench itself only the first shows: a
field that React created and removed kept nothing measurable there.
"""
import argparse
import glob
import importlib.util
import os
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_in_use  # noqa: E402  (its /proc readers)
from vqr_test import desktop as ds  # noqa: E402

ROUNDS = """
const done = arguments[arguments.length - 1];
const main = document.querySelector('main');
const [markup, before, seconds, releaseEvery] = arguments;
const end = performance.now() + 1000 * seconds;
let rounds = 0;
const round = () => {
  if (releaseEvery && rounds % releaseEvery === 0) {
    const face = new FontFace('churn-release', 'local(churn-release)');
    document.fonts.add(face);
    document.fonts.delete(face);
  }
  if (before) main.querySelector(before)?.remove();
  main.replaceChildren(); main.offsetHeight;
  main.innerHTML = markup; main.offsetHeight;
  rounds++;
  if (performance.now() > end) return done(rounds);
  requestAnimationFrame(() => setTimeout(round, 0));
};
round();"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=None, help="where the floor program is built")
    ap.add_argument("--page", required=True, help="the built UI (ui/dist)")
    ap.add_argument("--html", default=os.path.join(os.path.dirname(__file__), "fixtures",
                                                   "ledger-screen.html"))
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--floor", default=os.path.join(REPO, "..", "shared", "floor"))
    args = ap.parse_args()
    spec = importlib.util.spec_from_file_location("treemon", os.path.join(args.floor, "treemon.py"))
    treemon = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(treemon)
    bench_in_use.treemon = treemon
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="vqr-churn-work-"))
    floor_build = os.path.join(work, "floor")
    subprocess.run(["cmake", "-S", os.path.abspath(args.floor), "-B", floor_build,
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", floor_build, "-j2"], check=True, stdout=subprocess.DEVNULL)
    markup = open(args.html, encoding="utf-8").read()
    sheets = [os.path.relpath(p, args.page)
              for p in sorted(glob.glob(os.path.join(args.page, "assets", "*.css")))]
    field = "input, textarea"

    xvfb, display = ds.start_xvfb()
    driver = ds.Driver(ds.app_env(display, tempfile.mkdtemp(prefix="vqr-churn-")))
    try:
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.join(floor_build, "floor"),
            "args": ["--automation", "--page", os.path.abspath(args.page)]}}}}
        driver.session = ds.http("POST", driver.base + "/session", caps,
                                 timeout=120)["value"]["sessionId"]
        # Our style sheets, the workbench's main area, nothing else.
        driver.script("""
          document.head.replaceChildren(...arguments[0].map((href) => Object.assign(
            document.createElement('link'), {rel: 'stylesheet', href})));
          document.body.innerHTML = '<div class="app-shell"><main class="app-main"></main></div>';""",
                      sheets)
        ds.wait_for("the style sheets", lambda: driver.script(
            "return document.styleSheets.length === arguments[0];", len(sheets)))
        pid = bench_in_use.web_pid(driver)
        without_field = driver.script(
            "const t = document.createElement('template'); t.innerHTML = arguments[0];"
            "t.content.querySelectorAll(arguments[1]).forEach((e) => e.remove());"
            "return t.innerHTML;", markup, field)
        cases = [("ledger", markup, None, 0), ("ledger_field_first", markup, field, 0),
                 ("ledger_no_field", without_field, None, 0), ("ledger_released", markup, None, 50)]
        for styled in (True, False):
            driver.script("for (const s of document.styleSheets) s.disabled = !arguments[0];", styled)
            for name, html, before, release_every in cases:
                def run(seconds):
                    return driver.call("POST", "/execute/async", {
                        "script": ROUNDS, "args": [html, before, seconds, release_every]},
                        timeout=seconds + 60)
                # A short run first, so that what the first rounds set up is not counted.
                run(1)
                time.sleep(0.5)
                start = bench_in_use.rollup(pid)[1]
                rounds = run(args.seconds)
                time.sleep(0.5)
                grown = 1024 * (bench_in_use.rollup(pid)[1] - start)
                print(f"churn_{name}{'' if styled else '_unstyled'}_per_round "
                      f"{grown / max(rounds, 1):.2f} KiB", flush=True)
    finally:
        driver.stop()
        xvfb.terminate()


if __name__ == "__main__":
    main()
