# Sourced, not run: what the scripts share that drive a program under a
# virtual display with trayer as the tray host.

# open_work NAME: WORK, a scratch folder (kept when E2E_KEEP is set), and
# PIDS, processes ended with the script.
open_work() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  PIDS=()
  trap close_work EXIT
}
close_work() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  if [ -n "${E2E_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}

# wait_for TENTHS COMMAND...: waits up to TENTHS tenths of a second for
# COMMAND to succeed.
wait_for() {
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# preloads_for PROGRAM PRELOAD: LD_PRELOAD for PROGRAM with PRELOAD in place
# of libusb. A sanitized program needs its sanitizer runtime loaded first.
preloads_for() {
  local runtime
  runtime=$(ldd "$1" | awk '/lib[at]san\.so/ && !found {print $3; found = 1}')
  echo "${runtime:+$runtime:}$2"
}

# start_display_with_tray: a virtual X server with trayer on its top edge;
# exports DISPLAY. Ends the script when either does not come up.
start_display_with_tray() {
  Xvfb -displayfd 6 -screen 0 1024x600x24 -nolisten tcp 6>"$WORK/display.num" 2>/dev/null &
  PIDS+=($!)
  wait_for 100 test -s "$WORK/display.num" || { echo "no X server"; exit 1; }
  export DISPLAY=":$(cat "$WORK/display.num")" NO_AT_BRIDGE=1
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true --transparent false \
    --tint 0x336699 >/dev/null 2>&1 &
  PIDS+=($!)
  wait_for 100 xdotool search --class trayer >/dev/null || { echo "no tray host"; exit 1; }
}

# finished [TENTHS]: waits for PROG to end; its exit status in RC.
finished() {
  local n=${1:-600}
  for _ in $(seq "$n"); do
    kill -0 "$PROG" 2>/dev/null || { wait "$PROG"; RC=$?; return 0; }
    sleep 0.1
  done
  RC=timeout
  return 1
}
