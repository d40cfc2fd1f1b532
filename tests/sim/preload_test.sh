#!/bin/sh
# The preloaded simulator in a program linked against Debian's libusb 0.1:
# devices come from the environment, and a second process sees the state the
# first one left (the headset switched to HCI mode).
set -eu
lib=$1
probe=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export LD_PRELOAD="$lib" USBSIM_STATE_DIR="$dir/state"
export USBSIM_DEVICES="headset=reports:0x03:Corvane_00025B0A1B2C,foreign:0x046d:0xc52b"

# Stable per-port names for the first two runs; device numbers are the default.
first=$(USBSIM_FILENAMES=perport "$probe" switch)
expected="1f6f:0003 1-1 Corvane_00025B0A1B2C
046d:c52b 1-2 0123456789"
[ "$first" = "$expected" ] || { echo "first run: $first"; exit 1; }

second=$(USBSIM_FILENAMES=perport "$probe")
expected="1f6f:8000 1-1 Corvane_00025B0A1B2C
046d:c52b 1-2 0123456789"
[ "$second" = "$expected" ] || { echo "second run: $second"; exit 1; }
grep -q '^mode=HCI$' "$dir/state/headset/device.conf" || { echo "state not saved"; exit 1; }

# Device numbers as file names (the default, as Debian's library names
# them); the root hub is listed but cannot be opened, so it prints nothing.
third=$("$probe" | head -n 1)
case "$third" in "1f6f:8000 0"[0-9][0-9]" Corvane_00025B0A1B2C") ;; *) echo "devnum: $third"; exit 1 ;; esac
# A simulator process killed without its exit handlers leaves its sysfs
# folder; the next one removes it, and leaves a living process's alone.
dead=$(sh -c 'echo $$')
mkdir -p "/tmp/usbsim-sysfs.$dead.stale/sys" "/tmp/usbsim-sysfs.$$.living/sys"
"$probe" >/dev/null
[ ! -e "/tmp/usbsim-sysfs.$dead.stale" ] || { echo "stale sysfs folder kept"; exit 1; }
[ -d "/tmp/usbsim-sysfs.$$.living" ] || { echo "a living process's sysfs folder removed"; exit 1; }
rm -rf "/tmp/usbsim-sysfs.$$.living"
echo "preload ok"
