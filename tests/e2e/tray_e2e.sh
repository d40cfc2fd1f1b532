#!/usr/bin/env bash
# The tray icon of the unchanged program under a virtual display, with trayer
# as the tray host and the simulator preloaded in place of libusb: the menu
# with no headset, with a headset, and during an update started from the
# command line after the "Device Selection" dialog was answered. Driven with
# xdotool; screenshots are kept in ARTEFACTS for review. Enabled and disabled
# menu entries are told apart by the darkness of their text, read once the
# pointer is off the icon and the menu on screen has stopped changing.
# Updates are held by the simulated headset (busy after a given block while
# the case's "dfu.hold" file exists) while the script looks at them, then
# released; every check waits for the state it expects.
#
#   tray_e2e.sh PROGRAM PRELOAD_LIB HEADSET_MAKER ARTEFACTS
set -uo pipefail

PROGRAM=$(realpath "$1") PRELOAD=$(realpath "$2") MAKER=$(realpath "$3") ARTEFACTS=$4
mkdir -p "$ARTEFACTS"
ARTEFACTS=$(realpath "$ARTEFACTS")
rm -f "$ARTEFACTS"/*.png

. "$(dirname "$0")/x_session.sh"
open_work tray-e2e
PRELOADS=$(preloads_for "$PROGRAM" "$PRELOAD")
SUPP="$(cd "$(dirname "$0")/.." && pwd)/lsan-system-libs.supp"
start_display_with_tray

passed=0 failed=0
fail() { echo "  FAIL: $*"; CASE_OK=0; }

# start ARGS...: the program with its tray icon, in its own case folder.
start() {
  (cd "$CASE_DIR" && HOME="$CASE_DIR/home" USBSIM_STATE_DIR="$CASE_DIR/sim" USBSIM_DFU_HOLD="$CASE_DIR/dfu.hold" \
     LD_PRELOAD="$PRELOADS" \
     LSAN_OPTIONS="suppressions=$SUPP:print_suppressions=0" \
     exec "$PROGRAM" -noSingleInst "$@" >"$CASE_DIR/out.txt" 2>"$CASE_DIR/err.txt" </dev/null) &
  PROG=$!
  PIDS+=($PROG)
}

# The tray icon: "X Y" of its centre once trayer holds it.
icon_xy() {
  xwininfo -root -tree | awk '/"corvane-updater": \("corvane-updater"/ && $0 ~ /32x[0-9]+\+0\+0/ {
    split($NF, a, "+"); print a[2] + 16, a[3] + 15; exit }'
}
# The popup menu: "X Y W H" of its window while it is open.
menu_xy() {
  xwininfo -root -tree | awk '/"corvane-updater": \("corvane-updater"/ {
    split($(NF-1), g, "[x+]"); if (g[1] > 200 && g[2] > 150 && g[2] < 300) { print g[3], g[4], g[1], g[2]; exit } }'
}
icon_at() {
  local xy
  xy=$(icon_xy)
  [ -n "$xy" ] || return 1
  echo "$xy" >"$CASE_DIR/icon.xy"
}
have_icon() { [ -n "$(icon_xy)" ]; }
have_menu() { [ -n "$(menu_xy)" ]; }
# Escape until the menu is gone: a key sent before the menu holds the
# keyboard is lost.
menu_closed() { xdotool key Escape; sleep 0.2; ! have_menu; }
# The menu's text rows, top to bottom, read from a screenshot: one line
# "Y DARKNESS" per row, Y its middle and DARKNESS the darkest grey of its
# text (0 black .. 1 white). Rows are found by their ink, not by fixed
# offsets, so a theme or a menu placed a few pixels off reads the same; the
# check boxes at the left edge, the border and the separators (light lines)
# are left out.
menu_rows() {
  local shot=$1 mx my mw mh
  read -r mx my mw mh <<<"$(cat "$CASE_DIR/menu.xy")"
  convert "$shot" -crop "$((mw - 60))x${mh}+$((mx + 30))+$my" +repage -colorspace gray -depth 8 txt:- |
    awk -F'[,:() ]+' -v top="$my" 'NR > 1 { y = $2; v = $3 / 255; if (!(y in m) || v < m[y]) m[y] = v; if (y > last) last = y }
      END { inrow = 0
            for (y = 0; y <= last; y++) {
              ink = (y in m) && m[y] < 0.7
              if (ink && !inrow) { inrow = 1; first = y; dark = m[y] }
              else if (ink) { if (m[y] < dark) dark = m[y] }
              else if (inrow) { inrow = 0; printf "%d %.3f\n", top + int((first + y - 1) / 2), dark }
            } }'
}
# The darkness of row N (0 the status line, 2 "Update from local DFU package",
# 6 "My Devices", 8 "Quit").
row_ink() { menu_rows "$1" | awk -v n="$2" 'NR == n + 1 { print $2 }'; }
row_y() { menu_rows "$1" | awk -v n="$2" 'NR == n + 1 { print $1 }'; }
enabled() {
  local v
  v=$(row_ink "$1" "$2")
  [ -n "$v" ] || { echo "  (no menu row $2 in $1)"; return 2; }
  awk -v v="$v" 'BEGIN { exit !(v < 0.4) }'
}
disabled() {
  local v
  v=$(row_ink "$1" "$2")
  [ -n "$v" ] || { echo "  (no menu row $2 in $1)"; return 2; }
  awk -v v="$v" 'BEGIN { exit !(v >= 0.4) }'
}
# The colour of the icon's middle in a screenshot: "grey", "black" or "red"
# (where the icon was when the menu was opened, or when icon_at last looked).
icon_colour() {
  local x y
  read -r x y <<<"$(cat "$CASE_DIR/icon.xy")"
  convert "$1" -crop "1x1+$((x - 1))+$((y + 1))" -format "%[fx:int(255*r)] %[fx:int(255*g)]" info: |
    awk '{ if ($1 > 180 && $2 < 80) print "red"; else if ($1 < 60) print "black"; else print "grey" }'
}
# icon_is COLOUR: a fresh screenshot shows the icon in that colour.
icon_is() {
  icon_at && import -window root "$CASE_DIR/icon.png" && [ "$(icon_colour "$CASE_DIR/icon.png")" = "$1" ]
}
# A download held from block N on: "$1" is N; held_past PERCENT tells that
# the update has reported at least PERCENT (so has come to the hold).
hold_at() { echo "$1" >"$CASE_DIR/dfu.hold"; }
release() { rm -f "$CASE_DIR/dfu.hold"; }
held_past() {
  awk -v p="$1" '/UPDATE PROGRESS/ { v = $NF + 0 } END { exit !(v >= p) }' "$CASE_DIR/out.txt"
}
# open_menu NAME: right-click the icon and keep a screenshot of the open
# menu. The pointer then leaves the icon, whose tooltip would otherwise be
# drawn over the menu.
open_menu() {
  local x y
  wait_for 50 icon_at || { fail "no tray icon to click"; return 1; }
  read -r x y <<<"$(cat "$CASE_DIR/icon.xy")"
  xdotool mousemove "$x" "$y" click 3
  wait_for 50 have_menu || { fail "the menu did not open"; return 1; }
  xdotool mousemove 0 0
  menu_xy >"$CASE_DIR/menu.xy"
  import -window root "$ARTEFACTS/$1.png"
}
# read_menu NAME: open the menu for reading its rows: the screenshot counts
# once the menu stays where it is, shows its nine rows, and two screenshots
# in a row read the same for rows 1 to 8: a tooltip still going, a menu still
# being placed or drawn by a slow machine is waited out, not read; so is a
# reading where the rows that never change ("Big Tolvan" and "Mini Tolvan"
# disabled, "Auto-Start", "My Devices" and "About..." enabled) do not read as
# they must: something is drawn over the menu. The status line (row 0) may
# change meanwhile.
read_menu() {
  local shot="$ARTEFACTS/$1.png" previous=""
  open_menu "$1" || return 1
  menu_settled() {
    local where reading
    where=$(menu_xy)
    [ -n "$where" ] || { echo "  (menu gone)"; return 2; }
    import -window root "$shot" || return 1
    [ "$where" = "$(cat "$CASE_DIR/menu.xy")" ] || { echo "$where" >"$CASE_DIR/menu.xy"; previous=""; return 1; }
    reading=$(menu_rows "$shot" | awk '{ printf "%.1f ", $2 } END { print NR }' | cut -d' ' -f2-)
    [ "${reading##* }" = 9 ] && [ "$reading" = "$previous" ] && fixed_rows_read_right "$reading" && return 0
    previous=$reading
    return 1
  }
  fixed_rows_read_right() {
    awk -v r="$1" 'BEGIN { split(r, v, " "); exit !(v[1] >= 0.4 && v[3] >= 0.4 && v[5] < 0.4 && v[6] < 0.4 && v[7] < 0.4) }'
  }
  settle() {
    local n
    for n in $(seq 100); do
      menu_settled
      case $? in 0) return 0 ;; 2) return 1 ;; esac
    done
    return 1
  }
  settle || { fail "the menu did not settle (last reading: $previous)"; return 1; }
}
quit_from_menu() {
  local mx my
  read -r mx my _ <<<"$(cat "$CASE_DIR/menu.xy")"
  xdotool mousemove $((mx + 40)) "$(row_y "$ARTEFACTS/$1.png" 8)" click 1
}

A=Corvane_0002A1B2C3D4

case_not_plugged_in() {
  start
  wait_for 200 have_icon || { fail "no tray icon"; return; }
  read_menu tray-not-plugged-in || return
  local shot="$ARTEFACTS/tray-not-plugged-in.png"
  wait_for 100 icon_is grey || fail "icon not grey"
  disabled "$shot" 2 || fail "the update entry is enabled without a device"
  enabled "$shot" 6 || fail "\"My Devices\" is disabled"
  enabled "$shot" 8 || fail "\"Quit\" is disabled"
  quit_from_menu tray-not-plugged-in
  finished 300 || fail "Quit did not end the program"
  [ "$RC" = 0 ] || fail "exit status $RC after Quit"
}

case_plugged_in() {
  "$MAKER" "$CASE_DIR/sim" Tolvan:$A >/dev/null
  start
  wait_for 200 have_icon || { fail "no tray icon"; return; }
  local shot="$CASE_DIR/icon.png"
  icon_is_black() { icon_at && import -window root "$shot" && [ "$(icon_colour "$shot")" = black ]; }
  wait_for 300 icon_is_black || fail "the icon does not show the plugged-in headset"
  read_menu tray-plugged-in || return
  shot="$ARTEFACTS/tray-plugged-in.png"
  enabled "$shot" 2 || fail "the update entry is disabled with a headset"
  quit_from_menu tray-plugged-in
  finished 300 || fail "Quit did not end the program"
}

case_selection_and_update() {
  "$MAKER" "$CASE_DIR/sim" Tolvan:$A >/dev/null
  # 294 blocks, held after block 100 (a third of the image) while the
  # tray is looked at.
  head -c 300000 /dev/urandom >"$CASE_DIR/tolvan-2.1.dfu"
  dfu-suffix -a "$CASE_DIR/tolvan-2.1.dfu" -v 1f6f -p 0023 -d ffff >/dev/null 2>&1
  hold_at 100
  start -update tolvan-2.1.dfu
  local dialog
  dialog=$(timeout 60 xdotool search --sync --onlyvisible --name "Device Selection" | head -1)
  [ -n "$dialog" ] || { fail "no Device Selection dialog"; return; }
  wait_for 50 have_icon
  import -window root "$ARTEFACTS/device-selection.png"
  grep -q "UPDATE PROGRESS" "$CASE_DIR/out.txt" && fail "the update started before the answer"
  # The OK button, below the list, left of Cancel.
  local w h
  eval "$(xdotool getwindowgeometry --shell "$dialog" | grep -E '^(WIDTH|HEIGHT)=')"
  w=$WIDTH h=$HEIGHT
  xdotool mousemove --window "$dialog" $((w / 2 - 53)) $((h - 28)) click 1
  # Under way and held: the tray shows the update.
  wait_for 600 held_past 15 || { fail "the update did not come to its hold after OK"; release; return; }
  wait_for 100 icon_is red || fail "icon not red during the update"
  if read_menu tray-updating; then
    local shot="$ARTEFACTS/tray-updating.png"
    disabled "$shot" 8 || fail "\"Quit\" is enabled during the update"
    disabled "$shot" 2 || fail "the update entry is enabled during the update"
    wait_for 50 menu_closed || fail "the menu did not close"
  fi
  grep -qx "UPDATE OK" "$CASE_DIR/out.txt" && fail "the update ended while held"
  release
  finished 3000 || fail "the program did not end"
  [ "$RC" = 0 ] || fail "exit status $RC"
  grep -qx "UPDATE OK" "$CASE_DIR/out.txt" || fail "no UPDATE OK"
}

# The program ends while its menu is open: the menu is taken down, not
# waited for. Asked to end by a signal...
case_menu_open_terminate() {
  start
  wait_for 200 have_icon || { fail "no tray icon"; return; }
  open_menu tray-menu-open-terminate || return
  kill -TERM "$PROG"
  finished 200 || { fail "SIGTERM with the menu open did not end the program"; return; }
  [ "$RC" = 0 ] || fail "exit status $RC after SIGTERM"
}

# ... and at the end of an update from the command line that nobody watches.
case_menu_open_update_ends() {
  "$MAKER" "$CASE_DIR/sim" Tolvan:$A >/dev/null
  # Held after block 50 until the menu is open.
  head -c 300000 /dev/urandom >"$CASE_DIR/tolvan-2.1.dfu"
  dfu-suffix -a "$CASE_DIR/tolvan-2.1.dfu" -v 1f6f -p 0023 -d ffff >/dev/null 2>&1
  hold_at 50
  start -requiredDeviceLocation $A -update tolvan-2.1.dfu
  wait_for 600 held_past 8 || { fail "the update did not come to its hold"; release; return; }
  wait_for 50 have_icon || { fail "no tray icon"; release; return; }
  open_menu tray-menu-open-update-ends || { release; return; }
  grep -qx "UPDATE OK" "$CASE_DIR/out.txt" && fail "the update ended while held"
  release
  finished 600 || { fail "the end of the update with the menu open did not end the program"; return; }
  [ "$RC" = 0 ] || fail "exit status $RC"
  grep -qx "UPDATE OK" "$CASE_DIR/out.txt" || fail "no UPDATE OK"
}

for c in ${E2E_CASES:-not_plugged_in plugged_in selection_and_update menu_open_terminate menu_open_update_ends}; do
  CASE_DIR="$WORK/$c"
  mkdir -p "$CASE_DIR/home" "$CASE_DIR/sim"
  CASE_OK=1
  echo "case $c"
  "case_$c"
  # A program left over is asked to end, then killed: a hung one must not
  # hold up the cases after it.
  if [ -n "${PROG:-}" ] && kill -0 "$PROG" 2>/dev/null; then
    kill "$PROG"
    finished 50 || { kill -KILL "$PROG"; wait "$PROG" 2>/dev/null; }
  fi
  if [ $CASE_OK = 1 ]; then passed=$((passed + 1)); echo "  ok"; else failed=$((failed + 1)); fi
done
echo "screenshots: $ARTEFACTS"
echo "$passed passed, $failed failed"
[ $failed = 0 ]
