#!/usr/bin/env bash
# Compiles every Windows body of the tree (each *_win.cpp and *_Win.cpp, found
# anew at every run) with Debian's mingw-w64 cross compiler, then:
# - the bodies that need only Win32 are linked with their tests (tests/win)
#   and run under wine64 in a throwaway wine prefix;
# - the bodies bound to the toolkit's Windows port (those that include a
#   toolkit header) are compiled, with the real shared headers, against our
#   declaration stand-in (tests/win/msw-standin): a member a body defines
#   that no shared header declares fails here;
# - no function or variable may be defined both by a Windows body and by a
#   shared source (compared with the objects of the Linux build, BUILD_DIR,
#   default build/asan, built first by scripts/test.sh), nor by two Windows
#   bodies. Linux bodies (*_linux.*) are the Windows build's to leave out.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."

CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
NM=${MINGW_NM:-x86_64-w64-mingw32-nm}
BUILD_DIR=${BUILD_DIR:-build/asan}
JOBS=${JOBS:-$(nproc)}
WINE=${WINE64:-}
if [ -z "$WINE" ]; then
  for w in wine64 /usr/lib/wine/wine64; do
    if command -v "$w" >/dev/null 2>&1; then WINE=$w; break; fi
  done
fi
command -v "$CXX" >/dev/null || { echo "test-win: $CXX missing (scripts/install-deps.sh)"; exit 1; }
command -v "$NM" >/dev/null || { echo "test-win: $NM missing (scripts/install-deps.sh)"; exit 1; }
[ -n "$WINE" ] || { echo "test-win: wine64 missing (scripts/install-deps.sh)"; exit 1; }
WINESERVER=${WINESERVER:-$(dirname "$(command -v "$WINE")")/wineserver}
[ -f "$BUILD_DIR/protocol/libusbapi.a" ] || { echo "test-win: no Linux build in $BUILD_DIR (build it first, or set BUILD_DIR)"; exit 1; }

OUT=build/win-mingw
STANDIN=tests/win/msw-standin
rm -rf "$OUT/obj"
mkdir -p "$OUT/obj"
export CXX OUT STANDIN
FLAGS=(-std=c++17 -O1 -g0 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -D__WXMSW__ -Isrc)

# ---- Every Windows body, each to its own object (with its header list).
mapfile -t BODIES < <(find . \( -path ./build -o -path ./.git \) -prune -o \
  -type f \( -name '*_win.cpp' -o -name '*_Win.cpp' \) -print | sed 's|^\./||' | sort)
[ ${#BODIES[@]} -gt 0 ] || { echo "test-win: no Windows body found"; exit 1; }
object_of() { echo "$OUT/obj/$(echo "$1" | tr / _).o"; }
export -f object_of
printf '%s\n' "${BODIES[@]}" | FLAGS="${FLAGS[*]}" xargs -P "$JOBS" -I{} bash -c \
  'o=$(object_of "$1"); $CXX $FLAGS -I"$STANDIN" -MMD -MF "$o.d" -c "$1" -o "$o" || { echo "test-win: $1 does not compile"; exit 255; }' _ {}

WIN32_ONLY=()
TOOLKIT_BOUND=()
for body in "${BODIES[@]}"; do
  if grep -q "$STANDIN/" "$(object_of "$body").d"; then TOOLKIT_BOUND+=("$body"); else WIN32_ONLY+=("$body"); fi
done
echo "test-win: ${#TOOLKIT_BOUND[@]} bodies bound to the toolkit compiled against the stand-in: ${TOOLKIT_BOUND[*]}"
echo "test-win: ${#WIN32_ONLY[@]} Win32 bodies compiled, linked and tested under wine: ${WIN32_ONLY[*]}"

# ---- Nothing defined twice. Strong definitions only: inline functions and
# templates may be in many objects (weak on Linux, in sections of their own
# name, ".text$<symbol>", in the Windows objects). Compared by mangled name
# (both compilers use the same scheme).
: > "$OUT/win.syms"
for body in "${BODIES[@]}"; do
  "$NM" -f sysv --defined-only -g "$(object_of "$body")" |
    awk -F'|' -v body="$body" 'NF >= 7 && $3 ~ /[TDBR]/ && $7 !~ /\$/ { gsub(/ /, "", $1); print $1, body }' \
    >> "$OUT/win.syms"
done
: > "$OUT/shared.syms"
# The layers' archives hold exactly the objects of today's shared sources.
for archive in "$BUILD_DIR"/src/libupd_*.a "$BUILD_DIR"/protocol/libusbapi.a; do
  nm --defined-only -g -A "$archive" 2>/dev/null |
    awk -v lib="${archive#"$BUILD_DIR"/}" '$(NF-1) ~ /^[TDBR]$/ {
      n = split($1, part, ":"); member = part[n - 1]
      if (member !~ /_[Ll]inux\./) print $NF, lib "(" member ")" }' >> "$OUT/shared.syms"
done
duplicates=$( (awk '{print $1}' "$OUT/win.syms" | sort | uniq -d
               join <(awk '{print $1}' "$OUT/win.syms" | sort -u) <(awk '{print $1}' "$OUT/shared.syms" | sort -u)) |
             sort -u)
if [ -n "$duplicates" ]; then
  echo "test-win: defined twice in the Windows build:"
  while IFS= read -r symbol; do
    echo "  $(echo "$symbol" | c++filt):"
    grep -h "^$symbol " "$OUT/win.syms" "$OUT/shared.syms" | awk '{print "    " $2}'
  done <<< "$duplicates"
  exit 1
fi

# ---- The Win32 bodies with their tests, under wine. The shared sources they
# need besides one another: the log facility.
SUPPORT=(src/base/CVLog.cpp tests/win/WinLayerTest.cpp)
OBJECTS=()
for body in "${WIN32_ONLY[@]}"; do OBJECTS+=("$(object_of "$body")"); done
"$CXX" "${FLAGS[@]}" -o "$OUT/WinLayerTest.exe" "${SUPPORT[@]}" "${OBJECTS[@]}" \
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
