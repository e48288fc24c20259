#!/usr/bin/env python3
"""How fast the real window's status follows the server, with no action of the agent.

Usage: bench_network_state.py VQR_DESKTOP VQR_DEVSERVER [ROUNDS]

Starts vqr-devserver on 127.0.0.1:8080 with its test-admin routes and
vqr_desktop under its own Xvfb, logs the agent in, then per round makes the
server refuse connections and waits for the badge to say 离线, and lets it
accept them again and waits for the badge to leave 离线. Prints, as
`name value unit` lines:

- `offline_seen_s`: from the refusal to the badge's 离线 (median of the rounds);
- `online_seen_s`: from the server's return to the badge leaving 离线 (median);
- `offline_line_after_login`: 1 when the banner still says the network is
  unavailable after the first screen has loaded, else 0 (run it in a network
  namespace without a default route, where the platform says offline, to see
  that the status follows the server and not the platform).

Talks to 127.0.0.1 only; a round waits at most two minutes either way.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "python"))

from vqr_test import desktop as ds  # noqa: E402
from vqr_test.desktop import badge, banner, wait_for  # noqa: E402

USER = "net-agent"
PASSWORD = "net-Pa55 word"


def main():
    desktop, devserver = (os.path.abspath(a) for a in sys.argv[1:3])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with ds.agent_desk(devserver, "vqr-net-bench-", USER, PASSWORD) as (env, admin, token):
        driver = ds.Driver(env)
        try:
            driver.start_app(desktop)
            driver.log_in(token, USER)
            driver.find('tr[data-row-id]')
            time.sleep(1)
            print(f"offline_line_after_login {int('当前网络不可用' in banner(driver))} bool")
            down, up = [], []
            for _ in range(rounds):
                ds.api_mode(admin, "refuse")
                start = time.monotonic()
                wait_for("离线", lambda: badge(driver).startswith("离线"), timeout=120,
                         interval=0.05)
                down.append(time.monotonic() - start)
                ds.api_mode(admin, "normal")
                start = time.monotonic()
                wait_for("back online", lambda: not badge(driver).startswith("离线"), timeout=120,
                         interval=0.05)
                up.append(time.monotonic() - start)
            print(f"offline_seen_s {statistics.median(down):.1f} s")
            print(f"online_seen_s {statistics.median(up):.1f} s")
            print(f"# rounds: offline {[round(x, 1) for x in down]}, online {[round(x, 1) for x in up]}")
        finally:
            driver.stop()


if __name__ == "__main__":
    main()
