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
for spec in 32:32x32.png 128:128x128.png 256:128x128@2x.png 512:icon.png; do
  size=${spec%%:*} name=${spec#*:}
  for png in "$prefix/share/icons/hicolor/${size}x${size}/apps/vqr-desktop.png" \
             "$bundle/icons/$name"; do
    python3 - "$png" "$size" <<'PY' || fail "bad icon $png"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
size = int(sys.argv[2])
assert data[:8] == b"\x89PNG\r\n\x1a\n"
w, h, depth, kind = struct.unpack(">IIBB", data[16:26])
assert (w, h, depth, kind) == (size, size, 8, 6)
idat = data[data.index(b"IDAT") + 4 : data.index(b"IEND") - 8]
pixels = zlib.decompress(idat)
row = b"\x00" + bytes((0x1E, 0x1E, 0x22, 0xFF)) * size
assert pixels == row * size
PY
  done
done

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
