#!/usr/bin/env bash
# Installs the bundle component of a build tree, makes a release of it with
# vqr-release and checks the result the way a user and minisign would.
set -euo pipefail
build=$1
release=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packaging_test: $*" >&2; exit 1; }

bundle="$work/vqr-desktop"
cmake --install "$build" --prefix "$bundle" --component bundle >/dev/null

version=$(cat "$bundle/share/vqr-desktop/version")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || fail "version file holds '$version'"
grep -qx "Exec=\"$bundle/bin/vqr_desktop\"" "$bundle/share/applications/vqr-desktop.desktop" \
  || fail "the desktop entry does not start the installed executable"
grep -qx "Icon=vqr-desktop" "$bundle/share/applications/vqr-desktop.desktop" || fail "no icon name"
for spec in 32:32x32.png 128:128x128.png 256:128x128@2x.png 512:icon.png; do
  size=${spec%%:*} name=${spec#*:}
  for png in "$bundle/share/icons/hicolor/${size}x${size}/apps/vqr-desktop.png" \
             "$bundle/share/vqr-desktop/icons/$name"; do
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
mkdir -p "$bundle/lib"
ln -s ../bin "$bundle/lib/bin-link"
out="$work/release"
package=$("$release" --bundle "$bundle" --key "$work/k.key" \
  --url-base "https://update.qarvel.example/pkg" --out "$out" --notes "说明" \
  --pub-date "2026-12-01T08:00:00Z")
minisign -Vq -p "$work/k.pub" -m "$package" -x "$package.minisig" || fail "minisign rejects the package"
tar -tzf "$package" | grep -qx "share/vqr-desktop/version" || fail "the package lacks the version file"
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

# A link leading outside the bundle is refused before anything is signed.
ln -s /etc "$bundle/lib/outside"
if "$release" --bundle "$bundle" --key "$work/k.key" --url-base https://x --out "$work/bad" \
    2>/dev/null; then
  fail "a link leading outside was packaged"
fi
echo "packaging_test: ok"
