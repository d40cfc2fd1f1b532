#!/usr/bin/env bash
# The program as a user runs it, on simulated headsets (the simulator's
# shared library preloaded over Debian's libusb 0.1), each case in a HOME of
# its own. Runs under a virtual X server, except "version" which must work
# without one.
#
# usage: program_test.sh CASE PROGRAM PRELOAD_LIBRARY
#   CASE: version | startup | logfile | single-instance
set -u
case_name=$1
program=$2
preload=$3

work=$(mktemp -d)
trap 'kill -KILL "${first_pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR= NO_AT_BRIDGE=1
mkdir -p "$HOME"
export USBSIM_STATE_DIR=$work/usbsim
export USBSIM_DEVICES="headset=reports:0x03:Corvane_00025B0A1B2C"
# The simulator is not built with the sanitizers; it is loaded beside them.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

failures=0
passes=0
check() { # description, command...
    local what=$1
    shift
    if "$@"; then
        passes=$((passes + 1))
    else
        echo "FAILED: $what" >&2
        failures=$((failures + 1))
    fi
}
# Waits (bounded) until a command succeeds.
wait_for() {
    local i
    for i in $(seq 1 400); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}
run() { # out-file, program arguments...; returns the exit status
    local out=$1
    shift
    LD_PRELOAD=$preload timeout 120 "$program" "$@" >"$out.out" 2>"$out.err"
}
contains() { grep -qF -- "$2" "$1"; }
not_contains() { ! grep -qF -- "$2" "$1"; }
is_status() { [ "$1" -eq "$2" ]; }
settings=$HOME/.corvane-updater/AppSettings.xml

case $case_name in
version)
    # Answered before the display is opened: no DISPLAY needed; status 0.
    env -u DISPLAY "$program" -version >"$work/v.out" 2>"$work/v.err"
    check "-version exits 0" is_status $? 0
    check "-version text" bash -c "head -1 '$work/v.out' | grep -qx 'Corvane Updater' &&
        sed -n 2p '$work/v.out' | grep -q '^Version ' && sed -n 3p '$work/v.out' | grep -q '^Built '"
    check "-version prints three lines" is_status "$(wc -l <"$work/v.out")" 3
    # A bad command line ends the start with status 255.
    run "$work/bad" -noSuchOption
    check "unknown option exits 255" is_status $? 255
    ;;
startup)
    # Start-up, the device list, and the normal shutdown: the device list
    # stopped, the settings saved, status 0.
    run "$work/list" -noTaskbarMenu -listDevices
    status=$?
    check "list exits 0" is_status $status 0
    check "list shows the headset" contains "$work/list.out" "Corvane_00025B0A1B2C"
    check "version line" contains "$work/list.err" "Corvane_Updater "
    check "device list stopped" contains "$work/list.err" "CVDevicesManager destroyed"
    check "settings saved" test -s "$settings"
    check "no sanitizer report" not_contains "$work/list.err" "Sanitizer"
    # An idle instance ends through the normal shutdown when asked to stop.
    LD_PRELOAD=$preload "$program" -noTaskbarMenu -noSingleInst >"$work/idle.out" 2>"$work/idle.err" &
    first_pid=$!
    check "idle instance started" wait_for contains "$work/idle.err" "Corvane_Updater "
    kill -TERM "$first_pid"
    wait "$first_pid"
    check "SIGTERM ends with status 0" is_status $? 0
    check "idle instance stopped its device list" contains "$work/idle.err" "CVDevicesManager destroyed"
    check "no sanitizer report (idle)" not_contains "$work/idle.err" "Sanitizer"
    ;;
logfile)
    # Standard output and error both in the log file, nothing overwritten.
    run "$work/first" -noTaskbarMenu -listDevices
    check "first start" is_status $? 0
    log=$work/updater.log
    sed -i "s|</AppSettings>|<loggingFilename>$log</loggingFilename></AppSettings>|" "$settings"
    run "$work/logged" -noTaskbarMenu -listDevices
    check "logged start exits 0" is_status $? 0
    check "version line in the log" contains "$log" "Corvane_Updater "
    check "device list in the log" contains "$log" "Corvane_00025B0A1B2C"
    check "shutdown in the log" contains "$log" "CVDevicesManager destroyed"
    check "log lines whole" bash -c "! grep -a -v -E '^(Corvane_Updater |Device |dfu\\.c|bccmd\\.c|[A-Za-z_]+\\.(c|cpp):[0-9]+ :: |Taskbar|Changing|---|Suppressions|  count|  *[0-9]+ +[0-9]+ )' '$log' | grep -q ."
    ;;
single-instance)
    LD_PRELOAD=$preload "$program" -noTaskbarMenu >"$work/a.out" 2>"$work/a.err" &
    first_pid=$!
    channel=$HOME/.cvapps-$(id -un).sock
    check "first instance serves its channel" wait_for test -S "$channel"
    lock=$HOME/.cvapps-$(id -un)
    check "first instance holds the lock" test -f "$lock"

    # A second instance without an update file ends; the lock stays.
    run "$work/b" -noTaskbarMenu -listDevices
    check "second instance exits 255" is_status $? 255
    check "second instance lists nothing" not_contains "$work/b.out" "Device #"
    check "lock kept" test -f "$lock"
    check "first still running" kill -0 "$first_pid"

    # With an update file it hands the file over and ends.
    echo "DFU" >"$work/tolvan-2.1.dfu"
    (cd "$work" && run "$work/c" -update tolvan-2.1.dfu)
    check "hand-off exits 0" is_status $? 0
    check "first instance got the file" wait_for contains "$work/a.err" "handed over by a second instance: $work/tolvan-2.1.dfu"
    # A file that is not there is refused: status 1.
    run "$work/d" -update "$work/missing.dfu"
    check "refused hand-off exits 1" is_status $? 1
    # No channel to hand over to: status 1.
    mv "$channel" "$channel.away"
    run "$work/e" -update "$work/tolvan-2.1.dfu"
    check "failed hand-off exits 1" is_status $? 1
    check "failed hand-off says so" contains "$work/e.err" "Updater already running"
    mv "$channel.away" "$channel"

    check "no sanitizer report (first)" not_contains "$work/a.err" "Sanitizer"

    # The first instance dies (it may be asking about the handed-over file):
    # its lock and channel stay behind, naming a process that is gone. The
    # next start takes them over.
    kill -KILL "$first_pid"
    wait "$first_pid"
    first_pid=
    check "dead instance left its lock" test -f "$lock"
    run "$work/f" -noTaskbarMenu -listDevices
    check "start over a dead lock exits 0" is_status $? 0
    check "start over a dead lock lists" contains "$work/f.out" "Corvane_00025B0A1B2C"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
