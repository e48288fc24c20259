#!/usr/bin/env bash
# Installs the bundle component of a build tree, makes a release of it with
# vqr-release and checks the result the way a user and minisign would.
set -euo pipefail
build=$1
release=$2
bundle_rel=$3
bundle_id=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packaging_test: $*" >&2; exit 1; }

prefix="$work/prefix"
bundle="$prefix/$bundle_rel"
cmake --install "$build" --prefix "$prefix" --component bundle >/dev/null

version=$(cat "$bundle/version")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || fail "version file holds '$version'"
# The bundle folder holds exactly what its marker lists, and the marker names
# this bundle; outside it there are only the link and small shared files.
python3 - "$bundle" "$bundle_id" <<'PY' || fail "the bundle marker does not describe the bundle folder"
import json, os, sys
bundle, bundle_id = sys.argv[1], sys.argv[2]
marker = json.load(open(os.path.join(bundle, "bundle.json")))
assert marker["id"] == bundle_id and marker["updates"] == "self", marker
assert sorted(marker["entries"]) == sorted(set(os.listdir(bundle)) - {"bundle.json"}), marker
assert {"vqr_desktop", "version", "icons"} <= set(marker["entries"]), marker
PY
[ "$(readlink -f "$prefix/bin/vqr-desktop")" = "$(readlink -f "$bundle/vqr_desktop")" ] \
  || fail "bin/vqr-desktop does not lead to the bundle's executable"
[[ $(readlink "$prefix/bin/vqr-desktop") != /* ]] || fail "bin/vqr-desktop is an absolute link"
outside=$(cd "$prefix" && find . -path "./$bundle_rel" -prune -o -type f -size +100k -print)
[ -z "$outside" ] || fail "large files outside the bundle folder: $outside"
[ -f "$prefix/share/metainfo/$bundle_id.metainfo.xml" ] || fail "no AppStream metainfo"
grep -qx "Exec=\"$prefix/bin/vqr-desktop\"" "$prefix/share/applications/vqr-desktop.desktop" \
  || fail "the desktop entry does not start the installed executable"
grep -qx "Icon=vqr-desktop" "$prefix/share/applications/vqr-desktop.desktop" || fail "no icon name"
# The icon is drawn in the workbench's colours: each rendered size holds the
# green ground, the white doors and the near-black frame, not one flat colour.
icons=()
for size in 16 22 24 32 48 64 128 256 512; do
  icons+=("$prefix/share/icons/hicolor/${size}x${size}/apps/vqr-desktop.png:$size")
done
for spec in 32:32x32.png 128:128x128.png 256:128x128@2x.png 512:icon.png; do
  icons+=("$bundle/icons/${spec#*:}:${spec%%:*}")
done
python3 - "${icons[@]}" <<'PY' || fail "bad icons"
import struct, sys, zlib

def pixels(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    w, h, depth, kind, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    assert (depth, kind, interlace) == (8, 6, 0), (depth, kind, interlace)
    idat, i = b"", 8
    while i < len(data):
        n, = struct.unpack(">I", data[i:i + 4])
        if data[i + 4:i + 8] == b"IDAT":
            idat += data[i + 8:i + 8 + n]
        i += 12 + n
    raw, stride, rows, prev, p = zlib.decompress(idat), w * 4, [], bytearray(w * 4), 0
    for _ in range(h):
        f, row = raw[p], bytearray(raw[p + 1:p + 1 + stride])
        p += 1 + stride
        for x in range(stride):
            a = row[x - 4] if x >= 4 else 0
            b, c = prev[x], (prev[x - 4] if x >= 4 else 0)
            if f == 1: row[x] = (row[x] + a) & 255
            elif f == 2: row[x] = (row[x] + b) & 255
            elif f == 3: row[x] = (row[x] + (a + b) // 2) & 255
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                row[x] = (row[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(row)
        prev = row
    return w, h, rows

for arg in sys.argv[1:]:
    path, size = arg.rsplit(":", 1)
    w, h, rows = pixels(open(path, "rb").read())
    assert (w, h) == (int(size), int(size)), (path, w, h)
    seen = {tuple(r[x:x + 3]) for r in rows for x in range(0, len(r), 4) if r[x + 3] == 255}
    near = lambda c: any(max(abs(a - b) for a, b in zip(c, s)) < 24 for s in seen)
    for colour in ((0x05, 0x5C, 0x39), (0xFF, 0xFF, 0xFF), (0x09, 0x09, 0x0B)):
        assert int(size) < 32 and colour == (0x09, 0x09, 0x0B) or near(colour), (path, colour)
PY
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/vqr-desktop.svg" || fail "no scalable icon"
grep -qx "StartupWMClass=vqr-desktop" "$prefix/share/applications/vqr-desktop.desktop" \
  || fail "the desktop entry names another window class"
desktop-file-validate "$prefix/share/applications/vqr-desktop.desktop" \
  || fail "desktop-file-validate refuses the desktop entry"
appstreamcli validate --no-net "$prefix/share/metainfo/$bundle_id.metainfo.xml" >/dev/null \
  || fail "appstreamcli refuses the metainfo"
zcat "$prefix/share/man/man1/vqr-desktop.1.gz" | grep -q '^\.TH VQR-DESKTOP 1' || fail "no manual page"

# --version and --help need no display, and leave nothing in the user's folders.
home="$work/home"
mkdir "$home"
answer=$(env -i HOME="$home" PATH=/usr/bin:/bin "$prefix/bin/vqr-desktop" --version) \
  || fail "--version without a display failed"
[ "$answer" = "vqr-desktop $version" ] || fail "--version said '$answer'"
env -i HOME="$home" PATH=/usr/bin:/bin "$prefix/bin/vqr-desktop" --help | grep -q -- '--version' \
  || fail "--help without a display failed"
[ -z "$(ls -A "$home")" ] || fail "--version or --help wrote into the home folder: $(ls -A "$home")"

minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null
out="$work/release"
package=$("$release" --bundle "$bundle" --key "$work/k.key" \
  --url-base "https://update.qarvel.example/pkg" --out "$out" --notes "说明" \
  --pub-date "2026-12-01T08:00:00Z")
minisign -Vq -p "$work/k.pub" -m "$package" -x "$package.minisig" || fail "minisign rejects the package"
listing=$(tar -tzf "$package")
for entry in version bundle.json vqr_desktop; do
  grep -qx "$entry" <<<"$listing" || fail "the package lacks $entry"
done
python3 - "$out/latest.json" "$package" "$version" <<'PY' || fail "bad manifest"
import base64, json, os, platform, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
package, version = sys.argv[2], sys.argv[3]
arch = platform.machine()
assert m["version"] == version and m["notes"] == "说明" and m["pub_date"] == "2026-12-01T08:00:00Z"
for key in (f"linux-{arch}-bundle", f"linux-{arch}"):
    entry = m["platforms"][key]
    assert entry["url"] == "https://update.qarvel.example/pkg/" + os.path.basename(package)
    assert base64.b64decode(entry["signature"]) == open(package + ".minisig", "rb").read()
PY

# What the updater would refuse is refused before anything is signed: an
# entry the marker does not list, and a listed link leading outside.
copy="$work/copy"
cp -a "$bundle" "$copy"
touch "$copy/stray"
if "$release" --bundle "$copy" --key "$work/k.key" --url-base https://x --out "$work/bad" 2>/dev/null; then
  fail "a bundle with an unlisted entry was packaged"
fi
rm "$copy/stray"
sed -i 's/"updates": "self"/"updates": "package-manager"/' "$copy/bundle.json"
if "$release" --bundle "$copy" --key "$work/k.key" --url-base https://x --out "$work/bad" 2>/dev/null; then
  fail "a bundle marked as the package manager's was packaged"
fi
sed -i 's/"updates": "package-manager"/"updates": "self"/' "$copy/bundle.json"
ln -s /etc "$copy/outside"
python3 - "$copy/bundle.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1])); m["entries"].append("outside")
json.dump(m, open(sys.argv[1], "w"))
PY
if "$release" --bundle "$copy" --key "$work/k.key" --url-base https://x --out "$work/bad" \
    2>/dev/null; then
  fail "a link leading outside was packaged"
fi
echo "packaging_test: ok"
