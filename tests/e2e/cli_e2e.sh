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
HERE=$(cd "$(dirname "$0")" && pwd)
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
expect_rc() { [ "$RC" = "$1" ] || fail "exit status $RC, expected $1 (stderr, last 40 lines: $(tail -40 <<<"$ERR"))"; }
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
C=Corvane_0002A1B2C3D6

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
  [ "$(stat -c %a "$CASE_DIR/settings.xml")" = 600 ] || fail "the settings file (link keys) is not the owner's alone"
  run load -requiredDeviceLocation $B -loadSettings settings.xml
  expect_rc 0; expect_out "LOADED OK"
  run notxml -requiredDeviceLocation $B -loadSettings dump-none.xml
  expect_rc 1; expect_out "LOAD FAILED"
  run load_two -loadSettings settings.xml
  expect_rc 1; expect_out "LOAD FAILED"; expect_err "devices are attached"
  # XML that is no settings document is refused, not loaded as nothing.
  printf '<Something/>\n' >"$CASE_DIR/something.xml"
  printf '<?xml version="1.0" ?>\n<PhoneBook />\n' >"$CASE_DIR/phonebook.xml"
  for other in something phonebook; do
    run "not_settings_$other" -requiredDeviceLocation $B -loadSettings $other.xml
    expect_rc 1; expect_out "LOAD FAILED"; expect_no_out "LOADED OK"; expect_err "is not a device settings document"
  done
}
case_phonebook() {
  headsets MiniTolvan:$A Tolvan:$B Brackley:$C
  # A flash that holds no store: no file, and the reason, at once.
  run none -requiredDeviceLocation $A -savePhonebook phonebook.xml
  expect_rc 1; expect_no_out "saved to"; expect_err "no valid container store"
  [ ! -e "$CASE_DIR/phonebook.xml" ] || fail "a phonebook file was written"
  # The MiniTolvan's flash, reached over its bulk channels although the
  # library switches it to HCI mode for its PS keys, holding a phonebook that
  # a Brackley wrote.
  book
  run brackley -requiredDeviceLocation $C -loadPhonebook book.xml
  expect_rc 0; expect_out "LOADED OK"
  cp "$CASE_DIR/sim/headset3/flash.bin" "$CASE_DIR/sim/headset1/flash.bin" || fail "no flash image"
  # A track to download while the backend client is switched off: the
  # failure says so.
  printf '<PhoneBook><PhoneBookAudioEntry phoneNumber="5"><Track file="http://192.0.2.10/ring.wav" sizeInBytes="1000" md5sum="%032d" majorVersion="1" minorVersion="0"/></PhoneBookAudioEntry></PhoneBook>\n' 0 >"$CASE_DIR/remote.xml"
  run remote -requiredDeviceLocation $C -loadPhonebook remote.xml
  expect_rc 1; expect_out "LOAD FAILED"; expect_err "http://192.0.2.10/ring.wav: the backend client is switched off"
  run save -requiredDeviceLocation $A -savePhonebook phonebook.xml
  expect_rc 0; expect_out "Settings for 00:02:A1:B2:C3:D4 saved to $CASE_DIR/phonebook.xml"
  [ "$(grep -o '<Track ' "$CASE_DIR/phonebook.xml" | wc -l)" = 3 ] || fail "the saved phonebook lacks tracks"
  [ "$(stat -c %a "$CASE_DIR/phonebook.xml")" = 600 ] || fail "the phonebook file is not the owner's alone"
  # A settings document is no phonebook.
  run settings -requiredDeviceLocation $A -saveSettings settings.xml
  expect_rc 0
  run settings_as_phonebook -requiredDeviceLocation $A -loadPhonebook settings.xml
  expect_rc 1; expect_out "LOAD FAILED"; expect_err "is not a phonebook document"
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

# Key lines that cannot be read fail the load and the validation, name the
# line, and nothing is written; so does a file without any key.
case_psr_unreadable_lines() {
  headsets Tolvan:$A
  run dump -psrDump dump.psr
  expect_rc 0
  printf '&0001 = 12345\n' >"$CASE_DIR/odd.psr"
  run odd_load -psrLoad odd.psr
  expect_rc 1; expect_out "LOAD FAILED"; expect_no_out "LOADED OK"; expect_err "line 1: odd number of characters"
  run odd_validate -psrValidate odd.psr
  expect_rc 1; expect_out "VALIDATION FAILED"; expect_no_out "VALIDATION OK"
  # One good line that changes a key, one that cannot be read: nothing is written.
  awk '/^&/ && !done {sub(/= *[0-9a-fA-F]+/, "= 1234"); print; done=1}' "$CASE_DIR/dump.psr" >"$CASE_DIR/half.psr"
  printf '// key\n&02zz = 0001\n' >>"$CASE_DIR/half.psr"
  run half -psrLoad half.psr
  expect_rc 1; expect_out "LOAD FAILED"; expect_err "line 3: key number"
  run unchanged -psrValidate dump.psr
  expect_rc 0; expect_out "VALIDATION OK"
  printf '// nothing but comments\n' >"$CASE_DIR/nokey.psr"
  run nokey -psrLoad nokey.psr
  expect_rc 1; expect_out "LOAD FAILED"; expect_err "holds no PS key"
  run nokey_validate -psrValidate nokey.psr
  expect_rc 1; expect_out "VALIDATION FAILED"
}
# A headset this user may not open (no udev rule): no dump is reported.
case_psr_dump_unopenable() {
  headsets Tolvan:$A
  echo "openFailures=1000000000" >>"$CASE_DIR/sim/headset1/device.conf"
  run dump -psrDump dump.psr
  expect_rc 1; expect_out "DUMP FAILED"; expect_no_out "DUMPED OK"; expect_err "No PS key could be read"
}
# A phonebook store left invalid (a load cut short) is an error, never an
# empty phonebook.
case_phonebook_invalid_store() {
  headsets MiniTolvan:$A
  mkdir -p "$CASE_DIR/home/.corvane-updater"
  printf '<?xml version="1.0" ?>\n<AppSettings><testSimSerFlash>true</testSimSerFlash></AppSettings>\n' \
    >"$CASE_DIR/home/.corvane-updater/AppSettings.xml"
  head -c 8388608 /dev/urandom >"$CASE_DIR/home/.corvane-updater/SimSerFlash.bin"
  run save -savePhonebook phonebook.xml
  expect_rc 1; expect_no_out "saved to"; expect_err "no valid container store"
  [ ! -e "$CASE_DIR/phonebook.xml" ] || fail "a phonebook file was written"
}
# wav NAME RATE: a short mono 16-bit tone; prints the Track attributes that
# describe it.
wav() {
  sox -n -r "$2" -c 1 -b 16 "$CASE_DIR/$1" synth 0.05 sine 440 2>/dev/null || fail "sox"
  echo "file=\"file://PWD_REPLACE/$1\" sizeInBytes=\"$(stat -c %s "$CASE_DIR/$1")\"" \
       "md5sum=\"$(md5sum "$CASE_DIR/$1" | cut -c1-32)\" majorVersion=\"1\" minorVersion=\"0\""
}
# book.xml: a phonebook of two numbers and three tracks, with its audio.
book() {
  local a b
  a=$(wav a.wav 16000); b=$(wav b.wav 8000)
  cat >"$CASE_DIR/book.xml" <<EOF2
<PhoneBook><PhoneBookAudioEntry phoneNumber="+15550100"><Track $a/></PhoneBookAudioEntry><PhoneBookAudioEntry phoneNumber="0123"><Track $b/><Track $a/></PhoneBookAudioEntry></PhoneBook>
EOF2
}
# A phonebook on a Brackley's serial flash, saved whole or not at all: a read
# of the flash cut off is recovered or reported, never saved as an empty
# phonebook.
case_phonebook_read_cut() {
  headsets Brackley:$A
  book
  run load -requiredDeviceLocation $A -loadPhonebook book.xml
  expect_rc 0; expect_out "LOADED OK"
  run save -savePhonebook saved.xml
  expect_rc 0; expect_out "saved to $CASE_DIR/saved.xml"
  [ "$(grep -o '<Track ' "$CASE_DIR/saved.xml" | wc -l)" = 3 ] || fail "the saved phonebook lacks tracks"
  # A saved phonebook lists its tracks without their audio: loading it says
  # which track lacks its file.
  run load_saved -loadPhonebook saved.xml
  expect_rc 1; expect_out "LOAD FAILED"; expect_err "track 0 of phone number +15550100 names no audio file"
  # One read cut off: the retry brings the whole phonebook.
  echo "flashCutReads=1" >>"$CASE_DIR/sim/headset1/device.conf"
  run once -savePhonebook once.xml
  expect_rc 0
  cmp -s "$CASE_DIR/saved.xml" "$CASE_DIR/once.xml" || fail "a phonebook read with one cut differs"
  # Every read cut off: no file, and the reason.
  echo "flashCutReads=1000" >>"$CASE_DIR/sim/headset1/device.conf"
  run cut -savePhonebook cut.xml
  expect_rc 1; expect_no_out "saved to"; expect_err "Failed to get phonebook from device: "
  [ ! -e "$CASE_DIR/cut.xml" ] || fail "a phonebook file was written: $(head -c 200 "$CASE_DIR/cut.xml")"
}
# The headset is written and restarted but does not come back in time: the
# message says that the firmware is on it.
case_update_gone_after_reset() {
  headsets Tolvan:$A; dfu fw.dfu 0023; cvz tolvan-2.1.cvz trisk fw.dfu
  sed -i 's/^mode=.*/mode=DFU/; s/^resetReturnMs=.*/resetReturnMs=100000000/' "$CASE_DIR"/sim/headset1/device.conf
  run gone -requiredDeviceLocation $A -update tolvan-2.1.cvz
  expect_rc 1; expect_out "UPDATE FAILED"
  expect_err "The firmware was written, but the headset did not come back in time"
  cmp -s <(head -c 20000 "$CASE_DIR/fw.dfu") "$CASE_DIR/sim/headset1/firmware.bin" || fail "the firmware is not on the headset"
}
# An update cut during the download leaves the headset in its loader; the
# same ".dfu" rescues it, another model's does not.
case_update_rescue_loader() {
  headsets Tolvan:$A; dfu tolvan-2.1.dfu 0023; dfu ostrel-1.0.dfu 0053
  # The headset drops off the bus at block 5 and stays off.
  echo "dfuUnplugAtBlock=5" >>"$CASE_DIR/sim/headset1/device.conf"
  run cut -requiredDeviceLocation $A -update tolvan-2.1.dfu
  expect_rc 1; expect_out "UPDATE FAILED"
  local record=("$CASE_DIR"/home/.corvane-updater/UpdateInProgress-*)
  [ -e "${record[0]}" ] || fail "no record of the model being updated"
  [ "$(stat -c %a "${record[0]}")" = 600 ] || fail "the record is not the owner's alone"
  # Plugged in again: it comes back in its loader.
  sed -i 's/^plugged=.*/plugged=1/; s/^mode=.*/mode=DFU/' "$CASE_DIR"/sim/headset1/device.conf
  grep -q '^firmwareValid=0' "$CASE_DIR/sim/headset1/device.conf" || fail "the cut left valid firmware"
  run other -requiredDeviceLocation $A -update ostrel-1.0.dfu
  expect_rc 1; expect_out "UPDATE FAILED"; expect_err "it was a Tolvan: update it from its own .dfu file"
  run rescue -requiredDeviceLocation $A -update tolvan-2.1.dfu
  expect_rc 0; expect_out "UPDATE OK"
  cmp -s <(head -c 20000 "$CASE_DIR/tolvan-2.1.dfu") "$CASE_DIR/sim/headset1/firmware.bin" || fail "not rescued"
  ! ls "$CASE_DIR"/home/.corvane-updater/UpdateInProgress-* >/dev/null 2>&1 || fail "the record outlived the update"
  # Without the record nothing tells which model it was: a package is named.
  sed -i 's/^mode=.*/mode=DFU/; s/^firmwareValid=.*/firmwareValid=0/' "$CASE_DIR"/sim/headset1/device.conf
  run unknown -requiredDeviceLocation $A -update tolvan-2.1.dfu
  expect_rc 1; expect_out "UPDATE FAILED"; expect_err "which model it was is not known here"
}

# killed_in_download NAME HEADSET ARGS...: runs the program and kills it once
# the download into that headset has begun (held at block 5 until then), as
# when the power or the program goes: the headset is left in its loader.
killed_in_download() {
  local name=$1 conf="$CASE_DIR/sim/$2/device.conf"; shift 2
  echo 5 >"$CASE_DIR/dfu.hold"
  (cd "$CASE_DIR" && HOME="$CASE_DIR/home" USBSIM_STATE_DIR="$CASE_DIR/sim" USBSIM_DFU_HOLD="$CASE_DIR/dfu.hold" \
     LD_PRELOAD="$PRELOADS" LSAN_OPTIONS="suppressions=$SUPP:print_suppressions=0" \
     exec "$PROGRAM" -noSingleInst -noTaskbarMenu "$@" >"$CASE_DIR/$name.out" 2>"$CASE_DIR/$name.err" </dev/null) &
  local pid=$!
  for _ in $(seq 1200); do
    grep -q '^firmwareValid=0' "$conf" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  rm -f "$CASE_DIR/dfu.hold"
  grep -q '^firmwareValid=0' "$conf" || fail "$name: the download did not begin"
}

# The record of the model being updated belongs to its headset, not to its
# port: a failure before any write leaves none; another model's loader at the
# port of a cut update does not take that update's firmware, nor does a loader
# there that shows no serial number; the headset of
# the cut is rescued at another port; a record goes once its headset runs its
# firmware again.
case_update_loader_record_owner() {
  local C=Corvane_0002AAAABBBB records="$CASE_DIR/home/.corvane-updater/UpdateInProgress-"
  headsets Tolvan:$A; dfu tolvan-2.1.dfu 0023
  # Refused by the suffix check before the headset leaves its firmware.
  printf 'not a firmware image' >"$CASE_DIR/tolvan-0.1.dfu"
  run refused -requiredDeviceLocation $A -update tolvan-0.1.dfu
  expect_rc 1; expect_out "UPDATE FAILED"
  ! ls "$records"* >/dev/null 2>&1 || fail "a failure before any write left a record: $(ls "$records"*)"
  killed_in_download cut headset1 -requiredDeviceLocation $A -update tolvan-2.1.dfu
  [ -e "$records$A.txt" ] || fail "no record of the Tolvan being updated"
  # The Tolvan goes aside; a Big Tolvan in its loader takes its port.
  mv "$CASE_DIR/sim/headset1" "$CASE_DIR/sim/headset2"
  sed -i 's/^plugged=.*/plugged=0/' "$CASE_DIR/sim/headset2/device.conf"
  headsets BigTolvan:$C
  sed -i 's/^mode=.*/mode=DFU/; s/^firmwareValid=.*/firmwareValid=0/' "$CASE_DIR/sim/headset1/device.conf"
  run list -listDevices
  grep -qP "^Device # 0: 1f6f:8000\t$C\t.*\tDFURecovery *\t1-1$" <<<"$OUT" || fail "the Big Tolvan's loader is not at 1-1: $OUT"
  run other -requiredDeviceLocation $C -update tolvan-2.1.dfu
  expect_rc 1; expect_out "UPDATE FAILED"; expect_no_out "UPDATE OK"
  ! grep -qF "product 0x0023" <<<"$ERR" || fail "the Tolvan's record was taken for the Big Tolvan"
  ! cmp -s <(head -c 20000 "$CASE_DIR/tolvan-2.1.dfu") "$CASE_DIR/sim/headset1/firmware.bin" ||
    fail "the Tolvan's firmware went into the Big Tolvan"
  # A loader that shows no serial number cannot be told from the Tolvan's:
  # its model is not guessed from the port.
  sed -i 's/^serial=.*/serial=/; s/^nextSerial=.*/nextSerial=/' "$CASE_DIR/sim/headset1/device.conf"
  run anonymous -requiredDeviceLocation 1-1 -update tolvan-2.1.dfu
  expect_rc 1; expect_out "UPDATE FAILED"; expect_err "its loader shows no serial number"
  ! cmp -s <(head -c 20000 "$CASE_DIR/tolvan-2.1.dfu") "$CASE_DIR/sim/headset1/firmware.bin" ||
    fail "the Tolvan's firmware went into a loader without a serial number"
  # The Tolvan, back in its loader at another port, is rescued by its own file.
  sed -i 's/^plugged=.*/plugged=0/' "$CASE_DIR/sim/headset1/device.conf"
  sed -i 's/^plugged=.*/plugged=1/' "$CASE_DIR/sim/headset2/device.conf"
  run rescue -requiredDeviceLocation $A -update tolvan-2.1.dfu
  expect_rc 0; expect_out "UPDATE OK"
  cmp -s <(head -c 20000 "$CASE_DIR/tolvan-2.1.dfu") "$CASE_DIR/sim/headset2/firmware.bin" || fail "not rescued"
  [ ! -e "$records$A.txt" ] || fail "the record outlived the rescue"
  # Cut again, then back with valid firmware (mended elsewhere): the first
  # run that sees it running its firmware drops the record.
  killed_in_download cut_again headset2 -requiredDeviceLocation $A -update tolvan-2.1.dfu
  [ -e "$records$A.txt" ] || fail "no record after the second cut"
  sed -i 's/^mode=.*/mode=HID/; s/^firmwareValid=.*/firmwareValid=1/' "$CASE_DIR/sim/headset2/device.conf"
  run healthy -listDevices
  expect_rc 0; expect_out "$A"
  [ ! -e "$records$A.txt" ] || fail "the record outlived its headset's return to its firmware"
}

# A PSR file may set the USB serial number to a short text: the next run
# writes "Corvane_" and the address back and lists the headset under it.
case_serial_rewrite() {
  headsets Tolvan:$A
  printf '&02c3 = 0043 006f 0072\n' >"$CASE_DIR/short-serial.psr"
  run load -psrLoad short-serial.psr
  expect_rc 0; expect_out "LOADED OK"
  run list -listDevices
  expect_rc 0; expect_no_out "No devices connected"
  grep -qP "^Device # 0: 1f6f:[0-9a-f]{4}\t$A\t" <<<"$OUT" || fail "the headset is not listed under its address: $OUT"
}

# run_tty NAME BOUND UNTIL ARGS...: runs the program with standard output
# and standard error on one pseudo-terminal, as in a person's terminal, until
# it ends or (UNTIL not empty) until it printed UNTIL; sets TTY and RC.
run_tty() {
  local name=$1 bound=$2 until=$3; shift 3
  local opts=()
  [ -n "$until" ] && opts=(--until "$until" --signal "${TTY_SIGNAL:-TERM}")
  (cd "$CASE_DIR" && python3 "$HERE/pty_run.py" "$CASE_DIR/$name.tty" "$bound" "${opts[@]}" -- \
     env HOME="$CASE_DIR/home" USBSIM_STATE_DIR="$CASE_DIR/sim" LD_PRELOAD="$PRELOADS" \
     LSAN_OPTIONS="suppressions=$SUPP:print_suppressions=0" "$PROGRAM" -noSingleInst -noTaskbarMenu "$@")
  RC=$?
  TTY=$(cat "$CASE_DIR/$name.tty")
}
expect_tty() { grep -qF -- "$1" <<<"$TTY" || fail "no \"$1\" on the terminal: $(tail -5 <<<"$TTY")"; }
# A waiting run that printed what it waits for was asked to end as Ctrl+C
# asks it: it must have ended (125: it did not, and was killed), and a stopped
# action did not succeed: its failure token (when it has one) and status 1.
expect_ended_when_asked() {
  case "$RC" in
    125) fail "$1: the program did not end when asked to" ;;
    124) fail "$1: never printed what it waits for" ;;
    1) ;;
    *) fail "$1: exit status $RC after the stop, expected 1" ;;
  esac
  [ -z "${2:-}" ] || expect_tty "$2"
  ! grep -qE "(UPDATE|DUMP|VALIDATION) OK|LOADED OK" <<<"$TTY" || fail "$1: a stopped action reported success"
  # A sanitized program that crashes exits 1 too: its report tells.
  ! grep -qE "ERROR: [A-Za-z]+Sanitizer|free\(\): invalid pointer|double free" <<<"$TTY" || fail "$1: the program crashed"
}
# On a terminal a waiting action says once what it waits for (the udev rule
# for a headset this user may not open, said once), and the progress bar
# never shares a line with the tokens on standard output.
case_terminal() {
  dfu tolvan-2.1.dfu 0023
  run_tty none 120 "Waiting for a Corvane headset" -psrDump dump.psr
  expect_ended_when_asked "the wait without a headset" "DUMP FAILED"
  expect_tty "Waiting for a Corvane headset to be plugged in"
  TTY_SIGNAL=INT run_tty none_update 120 "Waiting for a Corvane headset" -update tolvan-2.1.dfu
  expect_ended_when_asked "Ctrl+C in the wait of an update" "UPDATE FAILED"
  headsets Tolvan:$A
  run_tty absent 120 "Waiting for the headset" -requiredDeviceLocation $B -psrDump dump.psr
  expect_ended_when_asked "the wait for an absent headset" "DUMP FAILED"
  expect_tty "Waiting for the headset \"$B\""
  # Stopped while the "Device Selection" dialog asks (which the terminal names).
  for signal in INT TERM; do
    TTY_SIGNAL=$signal run_tty "selection_$signal" 120 'in the "Device Selection" dialog' -update tolvan-2.1.dfu
    expect_ended_when_asked "SIG$signal while the Device Selection dialog is open" "UPDATE FAILED"
  done
  cmp -s <(head -c 20000 "$CASE_DIR/tolvan-2.1.dfu") "$CASE_DIR/sim/headset1/firmware.bin" &&
    fail "a stopped update wrote the firmware"
  echo "openFailures=1000000000" >>"$CASE_DIR/sim/headset1/device.conf"
  run_tty denied 120 "Waiting for the headset" -requiredDeviceLocation $A -psrDump dump.psr
  expect_ended_when_asked "the wait for a headset that cannot be opened" "DUMP FAILED"
  expect_tty "(The headset at "
  expect_tty "may not open it: install the udev rule 70-corvane-updater.rules"
  [ "$(grep -c 'cannot be opened (Permission denied)' <<<"$TTY")" = 1 ] ||
    fail "the udev hint is not said once: $(grep -c 'cannot be opened' <<<"$TTY") times"
  sed -i '/^openFailures=/d; /^openErrno=/d' "$CASE_DIR/sim/headset1/device.conf"
  run_tty progress 120 "" -requiredDeviceLocation $A -update tolvan-2.1.dfu
  [ "$RC" = 0 ] || fail "update on a terminal: status $RC"
  expect_tty "UPDATE OK"
  # What the terminal shows of each line: the text after its last carriage return.
  local garbled
  garbled=$(awk '{ sub(/\r$/, ""); n = split($0, part, "\r"); line = part[n]; gsub(/\033\[K/, "", line)
                   if (line ~ /UPDATE PROGRESS/ && line !~ /^(Port [^ ]+ )?UPDATE PROGRESS [0-9.]+%$/) print line }' \
            "$CASE_DIR/progress.tty")
  [ -z "$garbled" ] || fail "progress bar and tokens on one line: $(head -3 <<<"$garbled")"
  # Nor with anything else written to standard error (the diagnostics).
  garbled=$(awk '{ sub(/\r$/, ""); n = split($0, part, "\r"); line = part[n]; gsub(/\033\[K/, "", line)
                   if (line ~ /^\[[#.]+\]/ && line !~ /^\[[#.]+\] +[0-9]+%(  [A-Za-z0-9 ]+)?$/) print line }' \
            "$CASE_DIR/progress.tty")
  [ -z "$garbled" ] || fail "progress bar and other output on one line: $(head -3 <<<"$garbled")"
  grep -q ' :: ' "$CASE_DIR/progress.tty" || fail "no diagnostics during the update: the check above saw none"
  grep -q 'UPDATE PROGRESS' "$CASE_DIR/progress.tty" || fail "no progress lines on the terminal"
}

# Successful runs on a healthy headset say nothing alarming: a settings load
# (keys the firmware does not carry are expected answers), and an update of a
# headset that takes a real headset's seconds to come back after each switch.
case_quiet_success() {
  headsets Tolvan:$A
  run save -saveSettings settings.xml
  expect_rc 0
  run load -loadSettings settings.xml
  expect_rc 0; expect_out "LOADED OK"
  [ -z "$(grep -E 'warning:|error:' <<<"$ERR")" ] || fail "warnings or errors on a successful load"
  sed -i 's/^returnMs=.*/returnMs=2000/; s/^resetReturnMs=.*/resetReturnMs=2000/' "$CASE_DIR"/sim/headset1/device.conf
  dfu tolvan-2.1.dfu 0023
  run update -requiredDeviceLocation $A -update tolvan-2.1.dfu
  expect_rc 0; expect_out "UPDATE OK"
  [ -z "$(grep -E 'warning:|error:' <<<"$ERR")" ] ||
    fail "warnings or errors on a successful update: $(grep -E 'warning:|error:' <<<"$ERR" | head -3)"
}

# Every case; tests/e2e/CMakeLists.txt runs each as a test of its own.
CASES=(update_dfu update_cvz update_bad_file update_other_model update_never_returns update_two_devices psr
       psr_two_devices settings phonebook list_devices psr_unreadable_lines psr_dump_unopenable
       phonebook_invalid_store phonebook_read_cut update_gone_after_reset update_rescue_loader update_loader_record_owner
       serial_rewrite terminal quiet_success)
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
