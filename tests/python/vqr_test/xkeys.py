"""Real X key events for the application's window, sent with xdotool through
the X server's test extension, as a keyboard would send them (WebDriver's key
actions reach the page another way, with other key values)."""
import subprocess
import time


class XKeyboard:
    def __init__(self, env, title):
        self.env = env
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", title],
                               env=env, capture_output=True, text=True, timeout=30)
        windows = found.stdout.split()
        if not windows:
            raise SystemExit(f"no visible window named {title!r}: {found.stderr.strip()}")
        self.window = windows[0]
        self._xdotool("windowfocus", self.window)

    def _xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=30)

    def press(self, keys):
        """One chord in xdotool's names: "Tab", "shift+Tab", "Return", "space", "Escape"."""
        self._xdotool("key", "--clearmodifiers", keys)
        time.sleep(0.15)

    def type(self, text):
        self._xdotool("type", "--delay", "40", text)
        time.sleep(0.15)
