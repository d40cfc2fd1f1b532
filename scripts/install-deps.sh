#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Non-interactive and idempotent: when everything is already there it only checks.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake pkg-config clang libclang-rt-14-dev
  # unit tests
  libgtest-dev libgmock-dev
  # USB (libusb 0.1 API)
  libusb-dev
  # toolkit, XML, HTTP, crypto, JSON
  libwxgtk3.2-dev wx-common libtinyxml-dev libcurl4-openssl-dev libssl-dev libboost-dev
  # local API server
  libcivetweb-dev
  # message catalog; locale sources (tests make a decimal-comma locale with localedef)
  gettext locales
  # tools that make test fixtures and run GUI tests headless
  dfu-util zip unzip sox xvfb xauth python3
  # the system CA bundle (HTTPS verification when no own bundle is installed)
  # and the openssl tool that makes test certificates
  ca-certificates openssl
  # the Windows layer's Win32 bodies: cross compiler (posix threads) and wine to run their tests
  g++-mingw-w64-x86-64-posix wine64
  # the local API's tests: curl drives the server, node runs its script replies
  curl nodejs
  # tray tests under a virtual display: tray host, input driver, window queries, screenshots
  trayer xdotool x11-utils imagemagick
  # the local API's browser tests: a headless page drives the API through script replies;
  # certutil puts the test CA into the throw-away NSS database the browser trusts
  chromium libnss3-tools
  # notifications shown for real in GUI tests: a session bus and a notification daemon
  dbus-daemon dunst libglib2.0-bin
)

# udev rule: the logged-in user may open the maker's USB devices (vendor 0x1f6f).
# Installed whenever the script may write /etc; udevadm may be absent (containers).
UDEV_RULE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/udev/70-corvane-updater.rules"
if [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null; then
  if ! cmp -s "$UDEV_RULE" /etc/udev/rules.d/70-corvane-updater.rules; then
    $( [ "$(id -u)" -ne 0 ] && echo sudo ) install -D -m 644 "$UDEV_RULE" /etc/udev/rules.d/70-corvane-updater.rules
    echo "install-deps: installed /etc/udev/rules.d/70-corvane-updater.rules"
    if command -v udevadm >/dev/null; then
      $( [ "$(id -u)" -ne 0 ] && echo sudo ) udevadm control --reload-rules 2>/dev/null || true
    fi
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
