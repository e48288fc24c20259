#!/usr/bin/env python3
"""Fails when a C++ file includes a header from another component's src/.

A component is a folder with a src/ of its own (sync/, desktop/,
desktop/shell/, desktop/shell/rules/, ...); its src/ is private to it, its
tests and its fuzz targets. Others reach it through its include/ folder.

Reads what the compiler really included from the Ninja trees given on the
command line (`ninja -t deps`), so a header reached through an include path,
however it is spelled, counts. Usage: include_check.py BUILD_DIR...
"""

import os
import subprocess
import sys


def owner(path, root):
    """The deepest folder at or above `path` that has a src/ of its own."""
    folder = os.path.dirname(path)
    while folder.startswith(root + os.sep):
        if os.path.isdir(os.path.join(folder, "src")):
            return folder
        folder = os.path.dirname(folder)
    return None


def private_of(path, root):
    """The component whose src/ holds `path`, or None."""
    rel = os.path.relpath(path, root).split(os.sep)
    if "src" not in rel:
        return None
    return os.path.join(root, *rel[: rel.index("src")])


def deps(build):
    """(source, [included files]) per object the tree has built."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True,
                         capture_output=True, text=True).stdout
    entry = None
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            if entry and entry[1]:
                yield entry[1][0], entry[1][1:]
            entry = (line, [])
        elif entry is not None:
            entry[1].append(os.path.normpath(os.path.join(build, line.strip())))
    if entry and entry[1]:
        yield entry[1][0], entry[1][1:]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    findings = set()
    sources = 0
    for build in map(os.path.abspath, sys.argv[1:]):
        sources += check_tree(root, build, findings)
    if sources == 0:
        sys.exit("include check: no compiled sources found in %s; build first"
                 % " ".join(sys.argv[1:]))
    if findings:
        print("\n".join(sorted(findings)), file=sys.stderr)
        sys.exit("include check: %d include(s) of another component's src/" % len(findings))
    print("includes: clean (%d sources)" % sources)


def check_tree(root, build, findings):
    """Adds the findings of one tree; returns how many of our sources it compiled."""
    sources = 0
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        print("include check: %s is no Ninja tree, left out" % build, file=sys.stderr)
        return 0
    for source, included in deps(build):
        if not source.startswith(root + os.sep) or source.startswith(build + os.sep):
            continue
        sources += 1
        mine = owner(source, root)
        for header in included:
            if not header.startswith(root + os.sep) or header.startswith(build + os.sep):
                continue
            theirs = private_of(header, root)
            if theirs is not None and theirs != mine:
                findings.add("%s includes %s, private to %s/" % (
                    os.path.relpath(source, root), os.path.relpath(header, root),
                    os.path.relpath(theirs, root)))
    return sources


if __name__ == "__main__":
    main()
