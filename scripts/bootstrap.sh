#!/usr/bin/env bash
# Installs what the workbench needs to build, run and test, and nothing else.
# Idempotent: Debian packages are installed only when missing, and the UI's
# node modules come from the committed lock file.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # build
  cmake ninja-build ccache g++ clang clang-format libclang-rt-14-dev pkg-config
  # host
  libwebkit2gtk-4.1-dev libgtk-3-dev libsqlite3-dev nlohmann-json3-dev
  libsodium-dev libcurl4-openssl-dev libarchive-dev libbrotli-dev
  libspdlog-dev libfmt-dev libasio-dev libcpp-httplib-dev
  # the UI's Chinese texts need a CJK font in the web view and the test browser
  fonts-wqy-microhei
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine xvfb xauth
  webkit2gtk-driver chromium minisign openssl sqlite3 python3 nodejs npm x11-apps
  # the window's accessibility tree over AT-SPI, and real X key events
  dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0 xdotool
  # the release build: web sandbox, Debian package and its checks
  bubblewrap xdg-dbus-proxy dpkg-dev lintian desktop-file-utils appstream file
  # the icon's sizes are rendered from its drawing at build time; the window's
  # class is read with xprop
  librsvg2-bin x11-utils
  # Debian's install and purge test of the package, in a chroot of its own
  piuparts debootstrap
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Debian's nodejs/npm are only a fallback: a machine that already has node and npm keeps them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs | npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A sandboxed WebKit run as root leaves this behind, after which WebKit drops its sandbox silently.
if [ -f /.flatpak-info ] && [ ! -s /.flatpak-info ] && [ "$(id -u)" -eq 0 ]; then rm -f /.flatpak-info; fi

if [ -f "$here/ui/package-lock.json" ]; then
  stamp="$here/ui/node_modules/.bootstrap-stamp"
  if [ ! -f "$stamp" ] || [ "$here/ui/package-lock.json" -nt "$stamp" ]; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
