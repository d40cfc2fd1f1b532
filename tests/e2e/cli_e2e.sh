#!/usr/bin/env bash
# End-to-end tests of the command line: the unchanged program on simulated
# headsets (the simulator's libusb preloaded in place of Debian's), each case
# with a home folder and a simulator state folder of its own, under one
# virtual X server. Checks what scripts read: the tokens on standard output
# and the exit status.
#
#   cli_e2e.sh PROGRAM PRELOAD_LIB HEADSET_MAKER [CASE...]
set -uo pipefail

PROGRAM=$(realpath "$1") PRELOAD=$(realpath "$2") MAKER=$(realpath "$3")
shift 3
ONLY=("$@")

WORK=$(mktemp -d /tmp/cli-e2e.XXXXXX)
XVFB_PID=
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  if [ -n "${E2E_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# A sanitized program needs its sanitizer runtime loaded before the simulator.
# (awk reads all of ldd's output: with pipefail, a reader that stops early
# would fail the pipeline.)
PRELOADS=$PRELOAD
runtime=$(ldd "$PROGRAM" | awk '/lib[at]san\.so/ && !found {print $3; found = 1}')
[ -n "$runtime" ] && PRELOADS="$runtime:$PRELOAD"
SUPP="$(cd "$(dirname "$0")/.." && pwd)/lsan-system-libs.supp"

# One virtual X server for every case.
Xvfb -displayfd 6 -screen 0 1280x800x24 -nolisten tcp 6>"$WORK/display.num" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display.num" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$WORK/display.num")"
export NO_AT_BRIDGE=1

passed=0 failed=0
fail() { echo "  FAIL: $*"; CASE_OK=0; }

# run NAME ARGS...: runs the program in the case's folder; sets OUT, ERR, RC.
# The run's limit only catches a program that never exits: its own device
# searches poll by real time and last minutes on a loaded machine (the test's
# time-out bounds the case as a whole).
run() {
  local name=$1; shift
  (cd "$CASE_DIR" && HOME="$CASE_DIR/home" USBSIM_STATE_DIR="$CASE_DIR/sim" LD_PRELOAD="$PRELOADS" \
     LSAN_OPTIONS="suppressions=$SUPP:print_suppressions=0" \
     timeout "${RUN_LIMIT:-480}" "$PROGRAM" -noSingleInst -noTaskbarMenu "$@" >"$CASE_DIR/$name.out" 2>"$CASE_DIR/$name.err" </dev/null)
  RC=$?
  OUT=$(cat "$CASE_DIR/$name.out")
  ERR=$(cat "$CASE_DIR/$name.err")
}
expect_rc() { [ "$RC" = "$1" ] || fail "exit status $RC, expected $1 (stderr: $(tail -5 <<<"$ERR"))"; }
expect_out() { grep -qF -- "$1" <<<"$OUT" || fail "no \"$1\" on standard output: $(tail -5 <<<"$OUT")"; }
expect_no_out() { ! grep -qF -- "$1" <<<"$OUT" || fail "\"$1\" on standard output"; }
expect_err() { grep -qF -- "$1" <<<"$ERR" || fail "no \"$1\" on standard error"; }

headsets() { "$MAKER" "$CASE_DIR/sim" "$@" >/dev/null || fail "headsets not made"; }
# dfu NAME PRODUCT: a firmware image with a DFU suffix for that product id.
dfu() {
  head -c 20000 /dev/urandom >"$CASE_DIR/$1"
  dfu-suffix -a "$CASE_DIR/$1" -v 1f6f -p "$2" -d ffff >/dev/null 2>&1 || fail "dfu-suffix"
}
# cvz NAME TARGET DFU: a package of that target with the firmware file.
cvz() {
  mkdir -p "$CASE_DIR/pkgsrc/pkg"
  echo "<CvzManifest version=\"1\"><device>$2</device><dfu>fw.dfu</dfu></CvzManifest>" >"$CASE_DIR/pkgsrc/pkg/CvzManifest.xml"
  cp "$CASE_DIR/$3" "$CASE_DIR/pkgsrc/pkg/fw.dfu"
  (cd "$CASE_DIR/pkgsrc" && zip -qr "$CASE_DIR/$1" pkg) || fail "zip"
}
# The progress lines rise to 100 and never fall back.
expect_progress_to_100() {
  local values
  values=$(grep -o 'UPDATE PROGRESS [0-9.]*' <<<"$OUT" | awk '{print $3}')
  [ -n "$values" ] || { fail "no UPDATE PROGRESS lines"; return; }
  awk 'BEGIN{p=-1} {if ($1+0 < p) bad=1; p=$1+0} END{exit (bad || p != 100)}' <<<"$values" ||
    fail "progress does not rise to 100: $(tr '\n' ' ' <<<"$values" | tail -c 200)"
}

A=Corvane_0002A1B2C3D4
B=Corvane_0002A1B2C3D5

case_update_dfu() {
  headsets Tolvan:$A; dfu tolvan-2.1.dfu 0023
  run update -requiredDeviceLocation $A -update tolvan-2.1.dfu
  expect_rc 0; expect_out "UPDATE OK"; expect_progress_to_100; expect_out "Update completed."
}
case_update_cvz() {
  headsets Tolvan:$A; dfu fw.dfu 0023; cvz tolvan-2.1.cvz trisk fw.dfu
  run update -requiredDeviceLocation $A -update tolvan-2.1.cvz
  expect_rc 0; expect_out "UPDATE OK"; expect_progress_to_100
}
case_update_bad_file() {
  headsets Tolvan:$A
  printf 'not a firmware image' >"$CASE_DIR/tolvan-2.1.dfu"
  run bad -requiredDeviceLocation $A -update tolvan-2.1.dfu
  expect_rc 1; expect_out "UPDATE FAILED"; expect_no_out "UPDATE OK"
  run missing -requiredDeviceLocation $A -update tolvan-9.9.dfu
  expect_rc 1; expect_out "UPDATE FAILED"; expect_err "not readable"
  printf 'PK not a zip' >"$CASE_DIR/broken.cvz"
  run badcvz -requiredDeviceLocation $A -update broken.cvz
  expect_rc 1; expect_out "UPDATE FAILED"
}
case_update_other_model() {
  headsets Tolvan:$A; dfu tolvan-2.1.dfu 0053
  run other -requiredDeviceLocation $A -update tolvan-2.1.dfu
  expect_rc 1; expect_out "UPDATE FAILED"; expect_no_out "UPDATE OK"
  # A package for a device we do not know fits none.
  dfu fw.dfu 0023; cvz unknown.cvz gizmo fw.dfu
  run unknown -requiredDeviceLocation $A -update unknown.cvz
  expect_rc 1; expect_out "UPDATE FAILED"; expect_err "none of our devices"
  # A file for another model by its name: no device fits.
  dfu ostrel-1.0.dfu 0053
  run name -requiredDeviceLocation $A -update ostrel-1.0.dfu
  expect_rc 1; expect_out "UPDATE FAILED"
}
case_update_never_returns() {
  headsets Tolvan:$A:HCI; dfu tolvan-2.1.dfu 0023
  # After the reset into its loader the headset never comes back.
  sed -i 's/^resetReturnMs=.*/resetReturnMs=100000000/' "$CASE_DIR"/sim/headset1/device.conf
  # The program looks for it for about 70 s of real time by its own rules
  # (the loader search, then the recovery polls), more under load: its exit
  # is waited for with room for that.
  RUN_LIMIT=480 run never -requiredDeviceLocation $A -update tolvan-2.1.dfu
  expect_rc 1; expect_out "UPDATE FAILED"; expect_no_out "UPDATE OK"
}
case_update_two_devices() {
  headsets Tolvan:$A Tolvan:$B; dfu tolvan-2.1.dfu 0023
  run two -update tolvan-2.1.dfu
  expect_rc 1; expect_out "UPDATE FAILED"; expect_err "More then one matching device detected"
  # Naming one of them: it alone is updated, without a question.
  run one -requiredDeviceLocation $B -update tolvan-2.1.dfu
  expect_rc 0; expect_out "UPDATE OK"
}
case_psr() {
  headsets Tolvan:$A
  run dump -psrDump dump.psr
  expect_rc 0; expect_out "PS Key dump completed."; expect_out "DUMPED OK"; expect_err "No PSQ file selected"
  grep -q '^&' "$CASE_DIR/dump.psr" || fail "the dump holds no key"
  run validate -psrValidate dump.psr
  expect_rc 0; expect_out "PS Key validation completed."; expect_out "VALIDATION OK"
  # One key changed: the validation fails.
  awk 'NR==1,/^&/ {if (/^&/ && !done) {sub(/= *[0-9a-fA-F]+/, "= 1234"); done=1}} {print}' "$CASE_DIR/dump.psr" >"$CASE_DIR/changed.psr"
  run mismatch -psrValidate changed.psr
  expect_rc 1; expect_out "VALIDATION FAILED"
  run load -psrLoad dump.psr -psrLoadMask dump.psr
  expect_rc 0; expect_out "PS Key load completed."; expect_out "LOADED OK"
  run nomask -psrLoad dump.psr -psrLoadMask missing.psr
  expect_rc 1; expect_out "ERROR: Unable to read PSR mask file"; expect_no_out "LOADED OK"
  run nofile -psrLoad missing.psr
  expect_rc 1; expect_out "ERROR: Unable to read PSR file"; expect_no_out "LOAD"
}
case_psr_two_devices() {
  headsets Tolvan:$A Tolvan:$B
  run dump -requiredDeviceLocation $A -psrDump dump.psr
  expect_rc 0; expect_out "DUMPED OK"
  run load -psrLoad dump.psr
  expect_rc 1; expect_no_out "LOADED OK"; expect_err "devices are attached"
  run load_named -requiredDeviceLocation $B -psrLoad dump.psr
  expect_rc 0; expect_out "LOADED OK"
}
case_settings() {
  headsets Tolvan:$A Tolvan:$B
  run save -requiredDeviceLocation $A -saveSettings settings.xml
  expect_rc 0; expect_out "saved to $CASE_DIR/settings.xml"
  grep -q "<CVSettings" "$CASE_DIR/settings.xml" || fail "no settings document"
  run load -requiredDeviceLocation $B -loadSettings settings.xml
  expect_rc 0; expect_out "LOADED OK"
  run notxml -requiredDeviceLocation $B -loadSettings dump-none.xml
  expect_rc 1; expect_out "LOAD FAILED"
  run load_two -loadSettings settings.xml
  expect_rc 1; expect_out "LOAD FAILED"; expect_err "devices are attached"
}
case_phonebook() {
  headsets MiniTolvan:$A Tolvan:$B
  run save -requiredDeviceLocation $A -savePhonebook phonebook.xml
  expect_rc 0; expect_out "Settings for 00:02:A1:B2:C3:D4 saved to $CASE_DIR/phonebook.xml"
  grep -q "<PhoneBook" "$CASE_DIR/phonebook.xml" || fail "no phonebook document"
  # The caller-ID partition of a headset is made by the caller-ID service,
  # which this build never reaches: the load ends with its failure.
  run load -requiredDeviceLocation $A -loadPhonebook phonebook.xml
  expect_rc 1; expect_out "LOAD FAILED"; expect_err "caller-ID service"
  # A headset without serial flash has no phonebook.
  run noflash -requiredDeviceLocation $B -loadPhonebook phonebook.xml
  expect_rc 1; expect_out "LOAD FAILED"; expect_err "Device does not have serial flash"
}
case_list_devices() {
  run none -listDevices
  expect_rc 0; expect_out "Device ###: VID :PID "; expect_out "No devices connected"
  headsets Tolvan:$A Tolvan:$B
  run two -listDevices
  expect_rc 0
  [ "$(grep -c '^Device # [01]: 1f6f:' <<<"$OUT")" = 2 ] || fail "two device lines expected: $OUT"
  grep -qP "^Device # 0: 1f6f:[0-9a-f]{4}\t$A\t" <<<"$OUT" || fail "device line format: $OUT"
  run save -saveDevices devices.txt
  expect_rc 0
  grep -q "^Device ###: VID :PID " "$CASE_DIR/devices.txt" || fail "no header in the saved list"
  [ "$(grep -c '^Device # ' "$CASE_DIR/devices.txt")" = 2 ] || fail "saved list lacks devices"
  # A name beyond ASCII (in a UTF-8 locale) is the file written.
  LC_ALL=C.UTF-8 run utf8 -saveDevices "Geräteliste.txt"
  expect_rc 0
  grep -q "^Device ###" "$CASE_DIR/Geräteliste.txt" 2>/dev/null || fail "no list in Geräteliste.txt"
  run nodir -saveDevices nodir/devices.txt
  expect_rc 1; expect_err "pFile is NULL!"
}

# Every case; tests/e2e/CMakeLists.txt runs each as a test of its own.
CASES=(update_dfu update_cvz update_bad_file update_other_model update_never_returns update_two_devices psr
       psr_two_devices settings phonebook list_devices)
[ ${#ONLY[@]} -gt 0 ] && CASES=("${ONLY[@]}")
for c in "${CASES[@]}"; do
  CASE_DIR="$WORK/$c"
  mkdir -p "$CASE_DIR/home" "$CASE_DIR/sim"
  CASE_OK=1
  echo "case $c"
  "case_$c"
  if [ $CASE_OK = 1 ]; then passed=$((passed + 1)); echo "  ok"; else failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
[ $failed = 0 ]
