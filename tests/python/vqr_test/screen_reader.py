"""What a screen reader gets from the real window: the application's
accessibility tree over AT-SPI, read with Debian's Atspi GObject bindings
(python3-gi, gir1.2-atspi-2.0) on the accessibility bus that at-spi2-core
starts on the test's own D-Bus session (`in_bus_session`)."""
import os
import sys

BUS_MARK = "VQR_TEST_A11Y_SESSION"
OBJECT = "\ufffc"  # stands for an embedded child in a parent's text


def in_bus_session():
    """Runs the calling script again under a D-Bus session of its own, once; the accessibility
    bus and its registry start on demand on that session when the application asks for them."""
    if os.environ.get(BUS_MARK):
        return
    os.environ[BUS_MARK] = "1"
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv])


def _atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


class Node:
    """One accessible as read at one moment: role name, name, description, text, children."""

    def __init__(self, role, name, description, text, children):
        self.role, self.name, self.description, self.text = role, name, description, text
        self.children = children

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def find_all(self, role=None, name=None):
        return [n for n in self.walk()
                if (role is None or n.role == role) and (name is None or n.name == name)]

    def find(self, role=None, name=None):
        found = self.find_all(role, name)
        return found[0] if found else None

    def spoken(self):
        """Everything this subtree says as text or name, blanks and embedded-object marks left out:
        what a screen reader reading it through can say at most."""
        parts = [n.text or n.name for n in self.walk()]
        return "".join("".join(parts).replace(OBJECT, "").split())

    def outline(self, depth=0, most=400):
        lines = [f"{'  ' * depth}[{self.role}] {self.name!r} {self.text!r}"]
        for child in self.children:
            lines.append(child.outline(depth + 1, most))
        return "\n".join(lines)[:most * 80]


def _read(acc, depth):
    Atspi = _atspi()
    role = acc.get_role_name()
    name = acc.get_name() or ""
    description = acc.get_description() or ""
    text = ""
    if "Text" in (acc.get_interfaces() or []):
        count = Atspi.Text.get_character_count(acc)
        text = Atspi.Text.get_text(acc, 0, count) if count else ""
    children = []
    if depth < 60:
        for i in range(acc.get_child_count()):
            child = acc.get_child_at_index(i)
            if child is not None:
                children.append(_read(child, depth + 1))
    return Node(role, name, description, text, children)


def applications():
    """The names of the applications on the accessibility bus now."""
    desktop = _atspi().get_desktop(0)
    return [desktop.get_child_at_index(i).get_name() for i in range(desktop.get_child_count())]


def window_tree(title):
    """A fresh reading of the whole tree of the application whose window has `title`, or None
    while there is none. The application is found by its window, whatever its own name is."""
    desktop = _atspi().get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        app.clear_cache()
        windows = (app.get_child_at_index(j) for j in range(app.get_child_count()))
        if any(w is not None and w.get_name() == title for w in windows):
            return _read(app, 0)
    return None
