#!/usr/bin/env bash
# Builds the Windows layer's Win32 bodies (the *_win.cpp files that need no
# toolkit) with Debian's mingw-w64 cross compiler and runs their tests
# (tests/win) under wine64 in a throwaway wine prefix. The bodies bound to
# the toolkit's Windows port (*_Win.cpp) are not built here.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
WINE=${WINE64:-}
if [ -z "$WINE" ]; then
  for w in wine64 /usr/lib/wine/wine64; do
    if command -v "$w" >/dev/null 2>&1; then WINE=$w; break; fi
  done
fi
command -v "$CXX" >/dev/null || { echo "test-win: $CXX missing (scripts/install-deps.sh)"; exit 1; }
[ -n "$WINE" ] || { echo "test-win: wine64 missing (scripts/install-deps.sh)"; exit 1; }
WINESERVER=${WINESERVER:-$(dirname "$(command -v "$WINE")")/wineserver}

OUT=build/win-mingw
mkdir -p "$OUT"
SOURCES=(
  src/base/CVLog.cpp
  src/base/WinRegistry_win.cpp
  src/base/CVUtils_win.cpp
  src/base/LaunchAtLogin_win.cpp
  src/settings/InstallDir_win.cpp
  src/backend/HostFacts_win.cpp
  src/backend/InstallerHandover_win.cpp
  src/app/MemoryMappedFile_win.cpp
  src/app/TrayBalloon_win.cpp
  protocol/platform_win.cpp
  tests/win/WinLayerTest.cpp
)
"$CXX" -std=c++17 -O1 -g0 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 \
  -Isrc -o "$OUT/WinLayerTest.exe" "${SOURCES[@]}" \
  -static -lwintrust -lshell32 -lole32 -lcfgmgr32 -ladvapi32 -luuid

PREFIX=$(mktemp -d /tmp/upd-wine.XXXXXX)
cleanup() {
  WINEPREFIX="$PREFIX" "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$PREFIX"
}
trap cleanup EXIT
export WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
# Prepare the prefix first so its own messages stay out of the test's output.
"$WINE" wineboot --init >/dev/null 2>&1 || true
"$WINESERVER" -w
timeout 300 "$WINE" "$OUT/WinLayerTest.exe"
