#!/usr/bin/env bash
# The first run of a new user: installs what is needed, builds the program and
# the device simulator, then updates a simulated Tolvan headset from the
# command line through the unchanged program, with the simulator's libusb
# preloaded in place of Debian's. Prints the device list, the
# "UPDATE PROGRESS" lines and "UPDATE OK", and exits 0 when the headset holds
# the new firmware.
#
#   bash scripts/demo-update.sh        (BUILD_DIR=... to build elsewhere)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh

BUILD=${BUILD_DIR:-build/demo}
echo "== building the program and the simulator in $BUILD"
# A build folder made here is a plain optimised build; an existing one (the
# test build, say) is used as it is configured.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPD_SANITIZE=none -DUPD_WERROR=OFF >/dev/null
fi
mkdir -p "$BUILD"
if ! cmake --build "$BUILD" -j "$(nproc)" --target corvane-updater usbsim_preload e2e_headsets >"$BUILD/demo-build.log" 2>&1; then
  tail -30 "$BUILD/demo-build.log" >&2
  exit 1
fi
PROGRAM=$ROOT/$BUILD/corvane-updater
SIMLIB=$ROOT/$BUILD/sim/libusbsim_preload.so
# A program built with a sanitizer needs its runtime loaded before the simulator.
PRELOADS=$SIMLIB
if runtime=$(ldd "$PROGRAM" | awk '/lib[at]san\.so/ && !found {print $3; found = 1}') && [ -n "$runtime" ]; then
  PRELOADS="$runtime:$SIMLIB"
  export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan-system-libs.supp:print_suppressions=0"
fi

WORK=$(mktemp -d /tmp/corvane-demo.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
SERIAL=Corvane_0002A1B2C3D4

# One simulated Tolvan headset (product id 0x23) with the PS keys of its
# firmware, kept in a state folder that every run of the program shares.
"$ROOT/$BUILD/tests/e2e/e2e_headsets" "$WORK/sim" Tolvan:$SERIAL
# A firmware image for it, with a DFU suffix naming the maker and the product.
head -c 65536 /dev/urandom >"$WORK/image.bin"
cp "$WORK/image.bin" "$WORK/tolvan-2.1.dfu"
dfu-suffix -a "$WORK/tolvan-2.1.dfu" -v 1f6f -p 0023 -d ffff >/dev/null

# The program, as a user would start it, on the simulated bus: its own home
# folder, no tray icon, a virtual display for the toolkit.
updater() {
  # The preloads go to the program only, not to the X server.
  HOME="$WORK/home" USBSIM_STATE_DIR="$WORK/sim" NO_AT_BRIDGE=1 \
    xvfb-run -a env LD_PRELOAD="$PRELOADS" "$PROGRAM" -noSingleInst -noTaskbarMenu "$@" 2>"$WORK/stderr.txt"
}

echo "== corvane-updater -listDevices"
updater -listDevices
echo "== corvane-updater -requiredDeviceLocation $SERIAL -update tolvan-2.1.dfu"
status=0
(cd "$WORK" && updater -requiredDeviceLocation $SERIAL -update tolvan-2.1.dfu) | tee "$WORK/update.txt" || status=$?
if [ $status -ne 0 ] || ! grep -qx "UPDATE OK" "$WORK/update.txt"; then
  echo "demo: the update failed (exit status $status); the program's diagnostics:" >&2
  tail -20 "$WORK/stderr.txt" >&2
  exit 1
fi
if ! cmp -s "$WORK/image.bin" "$WORK/sim/headset1/firmware.bin"; then
  echo "demo: the headset does not hold the new firmware" >&2
  exit 1
fi
echo "== the simulated headset now runs the new firmware"
