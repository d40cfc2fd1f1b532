#!/usr/bin/env bash
# The macOS flavour of the program (it lives in the menu bar through the
# status item, on our stand-in of the platform's status item) under a
# virtual display, with trayer as a tray host and the simulator preloaded in
# place of libusb. Driven with xdotool; read from the screen:
#
#   menu     no headset: one status item, grey, and no icon in the tray; its
#            menu shows the same rows as the Linux program's tray menu, and
#            its "Quit" ends the program. With "noTaskbarMenu" there is no
#            status item.
#   balloons a headset: the item turns black; an update file handed over by
#            a second instance (opened with the program) makes it red while
#            the update runs; the balloon at the end hangs below the item as
#            its popup (kept as a screenshot with the item's menu open); a
#            click on it is tray command 1, and on the next balloon a click
#            on its close mark tray command 2.
#   popup_terminate, menu_open_terminate  the program asked to end while a
#            popup is shown, or while the item's menu is open, ends.
#
# Screenshots go to ARTEFACTS: statusitem-program.png (the status item with
# its popup, and with its menu open), statusitem-program-menu.png and
# tray-program-menu.png (the two menus compared).
#
#   mac_program_test.sh MAC_PROGRAM LINUX_PROGRAM PRELOAD_LIB HEADSET_MAKER ARTEFACTS
set -uo pipefail

MAC=$(realpath "$1") LINUX=$(realpath "$2") PRELOAD=$(realpath "$3") MAKER=$(realpath "$4") ARTEFACTS=$5
mkdir -p "$ARTEFACTS"
ARTEFACTS=$(realpath "$ARTEFACTS")
rm -f "$ARTEFACTS"/statusitem-program*.png "$ARTEFACTS"/tray-program-menu.png

. "$(dirname "$0")/../../e2e/x_session.sh"
open_work statusitem-program
SUPP="$(cd "$(dirname "$0")/../.." && pwd)/lsan-system-libs.supp"
start_display_with_tray

passed=0 failed=0
fail() { echo "  FAIL: $*"; CASE_OK=0; }

# start PROGRAM ARGS...: in the case's folder, with its own home, headsets
# and update hold; the process id in PROG, its output in out.txt and err.txt
# (OUT overrides the name's stem).
start() {
  local program=$1; shift
  local stem=${OUT:-}
  (cd "$CASE_DIR" && exec env -u XDG_RUNTIME_DIR HOME="$CASE_DIR/home" USBSIM_STATE_DIR="$CASE_DIR/sim" \
     USBSIM_DFU_HOLD="$CASE_DIR/dfu.hold" LD_PRELOAD="$(preloads_for "$program" "$PRELOAD")" \
     LSAN_OPTIONS="suppressions=$SUPP:print_suppressions=0" \
     "$program" "$@" >"$CASE_DIR/${stem}out.txt" 2>"$CASE_DIR/${stem}err.txt" </dev/null) &
  PROG=$!
  PIDS+=($PROG)
}
# stop: PROG asked to end if it still runs, killed if it does not.
stop() {
  kill -0 "$PROG" 2>/dev/null || return 0
  kill "$PROG"
  finished 50 || { kill -KILL "$PROG"; wait "$PROG" 2>/dev/null; }
}

# The visible windows of a program (by its file name): one "X Y W H" line
# each.
windows_of() {
  local id
  for id in $(xdotool search --onlyvisible --class "$1" 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null |
      awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
           /^ *Width:/ {w = $NF} /^ *Height:/ {h = $NF} END { if (w > 1) print x, y, w, h }'
  done
}
# The status item: the program's window on the top edge, a menu bar's
# height (22) high.
item_xy() { windows_of corvane-updater-mac | awk '$2 == 0 && $4 == 22 { print; exit }'; }
# The open menu: the program's window below the top edge, 200 wide or more
# (the popup is narrower than the menu's widest row and comes with no menu).
menu_of() { windows_of "$1" | awk -v min="${2:-200}" '$2 > 0 && $3 >= min && $4 >= 150 { print; exit }'; }
# The popup: the program's window under the status item, shorter than a menu.
popup_xy() { windows_of corvane-updater-mac | awk '$2 > 0 && $2 < 60 && $4 < 150 { print; exit }'; }
have_item() { [ -n "$(item_xy)" ]; }
have_popup() { [ -n "$(popup_xy)" ]; }
no_popup() { [ -z "$(popup_xy)" ]; }
# An icon of the program held by the tray host.
tray_icon_of() {
  xwininfo -root -tree | awk -v name="\"$1\": (\"$1\"" 'index($0, name) && $0 ~ /32x[0-9]+\+0\+0/ {
    split($NF, a, "+"); print a[2] + 16, a[3] + 15; exit }'
}

# The status item's colour in a fresh screenshot: "grey", "black" or "red"
# (its image drawn in one of them), "none" without an image.
item_colour() {
  local x y w h
  read -r x y w h <<<"$(item_xy)"
  [ -n "${h:-}" ] || { echo none; return; }
  import -window root "$CASE_DIR/item.png" || { echo none; return; }
  convert "$CASE_DIR/item.png" -crop "${w}x${h}+${x}+${y}" +repage -depth 8 txt:- |
    awk -F'[(),]+' 'NR > 1 { r = $3; g = $4; b = $5
        if (r > 160 && g < 90 && b < 90) red++
        else if (r < 60 && g < 60 && b < 60) black++
        else if (r > 110 && r < 170 && g > 110 && g < 170 && b > 110 && b < 170 && r - b < 20 && b - r < 20) grey++ }
      END { if (red > 10) print "red"; else if (black > 10) print "black"; else if (grey > 10) print "grey"; else print "none" }'
}
item_is() { [ "$(item_colour)" = "$1" ]; }

# open_menu PROGRAM MIN_WIDTH X Y BUTTON: clicks at X Y and waits for the
# menu; its "X Y W H" in MENU. The pointer then leaves, so that no row is
# highlighted.
open_menu() {
  local program=$1 min=$2 x=$3 y=$4 button=$5
  xdotool mousemove "$x" "$y" click "$button"
  wait_for 50 eval '[ -n "$(menu_of "$program" "$min")" ]' || return 1
  xdotool mousemove 0 300
  MENU=$(menu_of "$program" "$min")
}
# menu_shot FILE: the open menu's picture, taken once two screenshots in a
# row agree (a menu still being drawn is waited out).
menu_shot() {
  local mx my mw mh previous="" current
  read -r mx my mw mh <<<"$MENU"
  for _ in $(seq 50); do
    import -window root "$CASE_DIR/screen.png" || continue
    convert "$CASE_DIR/screen.png" -crop "${mw}x${mh}+${mx}+${my}" +repage "$1"
    current=$(md5sum <"$1")
    [ "$current" = "$previous" ] && return 0
    previous=$current
    sleep 0.1
  done
  return 1
}
# Escape until the menu is gone (a key sent before the menu holds the
# keyboard is lost).
menu_closed() { xdotool key Escape; sleep 0.2; [ -z "$(menu_of "$1")" ]; }

A=Corvane_0002A1B2C3D4

case_menu() {
  start "$MAC" -noSingleInst
  wait_for 200 have_item || { fail "no status item"; return; }
  wait_for 100 item_is grey || fail "the status item is $(item_colour), not grey, with no headset"
  local x y w h
  read -r x y w h <<<"$(item_xy)"
  open_menu corvane-updater-mac 200 $((x + w / 2)) $((y + h / 2)) 1 || { fail "the status item's menu did not open"; return; }
  menu_shot "$ARTEFACTS/statusitem-program-menu.png" || fail "the status item's menu did not settle"
  [ "$(windows_of corvane-updater-mac | awk '$2 == 0 && $4 == 22' | wc -l)" = 1 ] || fail "not one status item"
  [ -z "$(tray_icon_of corvane-updater-mac)" ] || fail "the program put an icon in the tray as well"
  grep -q "Click on updater menu" "$CASE_DIR/err.txt" || fail "the menu was not rebuilt at its opening"
  # "Quit", the last row.
  local mx my mw mh
  read -r mx my mw mh <<<"$MENU"
  xdotool mousemove $((mx + 40)) $((my + mh - 18)) click 1
  finished 300 || fail "Quit from the status item's menu did not end the program"
  [ "$RC" = 0 ] || fail "exit status $RC after Quit"
  grep -q "Tray command 4" "$CASE_DIR/err.txt" || fail "no tray command 4 (Quit)"
  stop

  # With "noTaskbarMenu": neither a status item nor a tray icon. The item
  # would come before the frame says so.
  OUT=bare- start "$MAC" -noSingleInst -noTaskbarMenu
  wait_for 300 grep -qs "Taskbar icon disabled" "$CASE_DIR/bare-err.txt" || fail "no \"Taskbar icon disabled\""
  have_item && fail "a status item with \"noTaskbarMenu\""
  [ -z "$(tray_icon_of corvane-updater-mac)" ] || fail "a tray icon with \"noTaskbarMenu\""
  kill -TERM "$PROG"
  finished 300 || fail "the program without a status item did not end"
  stop

  # The Linux program's tray menu, in the same home.
  OUT=linux- start "$LINUX" -noSingleInst
  wait_for 200 eval '[ -n "$(tray_icon_of corvane-updater)" ]' || { fail "no tray icon of the Linux program"; return; }
  read -r x y <<<"$(tray_icon_of corvane-updater)"
  open_menu corvane-updater 200 "$x" "$y" 3 || { fail "the tray menu did not open"; return; }
  menu_shot "$ARTEFACTS/tray-program-menu.png" || fail "the tray menu did not settle"
  wait_for 50 menu_closed corvane-updater || fail "the tray menu did not close"
  kill -TERM "$PROG"
  finished 300 || fail "the Linux program did not end"
  stop

  # The same rows, drawn the same, right of the check-box column: the tray
  # menu's unchecked check items show an empty box, which a native menu does
  # not draw, and the toolkit underlines the mnemonic of "&Quit" there (a
  # native title has none: at most one short line of pixels).
  local mac_menu="$ARTEFACTS/statusitem-program-menu.png" tray_menu="$ARTEFACTS/tray-program-menu.png" size differing
  size=$(identify -format "%wx%h" "$mac_menu")
  [ "$size" = "$(identify -format "%wx%h" "$tray_menu")" ] ||
    { fail "the menus differ in size: $size and $(identify -format "%wx%h" "$tray_menu")"; return; }
  convert "$mac_menu" -crop "$((${size%x*} - 30))x${size#*x}+30+0" +repage "$CASE_DIR/mac-rows.png"
  convert "$tray_menu" -crop "$((${size%x*} - 30))x${size#*x}+30+0" +repage "$CASE_DIR/tray-rows.png"
  differing=$(compare -metric AE -fuzz 10% "$CASE_DIR/mac-rows.png" "$CASE_DIR/tray-rows.png" null: 2>&1)
  [ "${differing%%.*}" -le 30 ] 2>/dev/null || fail "the menus differ in $differing pixels"
}

# Hands FILE over to the running instance as a second instance does.
hand_over() {
  local first=$PROG
  OUT=second- start "$MAC" -update "$1"
  finished 600 || fail "the second instance did not end"
  [ "$RC" = 0 ] || fail "the second instance ended with $RC"
  PROG=$first
}
updates_done() { [ "$(grep -cx "UPDATE OK" "$CASE_DIR/out.txt")" -ge "$1" ]; }
held_past() { awk -v p="$1" '/UPDATE PROGRESS/ { v = $NF + 0 } END { exit !(v >= p) }' "$CASE_DIR/out.txt"; }
told() { grep -q "Tray command $1" "$CASE_DIR/err.txt"; }
# click_popup DX DY: a click DX right of the popup's left edge (from the
# right edge when negative) and DY below its top edge.
click_popup() {
  local x y w h
  read -r x y w h <<<"$(popup_xy)"
  [ "$1" -lt 0 ] && x=$((x + w + $1)) || x=$((x + $1))
  xdotool mousemove "$x" $((y + $2)) click 1
}

# A Tolvan, its update file tolvan-2.1.dfu (294 blocks) and the program
# started for it, with its status item up.
start_with_tolvan() {
  "$MAKER" "$CASE_DIR/sim" Tolvan:$A >/dev/null
  head -c 300000 /dev/urandom >"$CASE_DIR/tolvan-2.1.dfu"
  dfu-suffix -a "$CASE_DIR/tolvan-2.1.dfu" -v 1f6f -p 0023 -d ffff >/dev/null 2>&1
  start "$MAC" -requiredDeviceLocation $A
  wait_for 200 have_item || { fail "no status item"; return 1; }
}

case_balloons() {
  start_with_tolvan || return
  wait_for 300 item_is black || fail "the status item is $(item_colour), not black, with a headset"

  # Held after block 100 while the status item is looked at.
  echo 100 >"$CASE_DIR/dfu.hold"
  hand_over tolvan-2.1.dfu
  wait_for 600 held_past 15 || { fail "the handed-over update did not come to its hold"; rm -f "$CASE_DIR/dfu.hold"; return; }
  wait_for 100 item_is red || fail "the status item is $(item_colour), not red, during the update"
  rm -f "$CASE_DIR/dfu.hold"
  wait_for 1200 updates_done 1 || { fail "no UPDATE OK"; return; }
  wait_for 100 item_is black || fail "the status item is $(item_colour), not black, after the update"

  # The balloon at the end of the update: the item's popup, hanging below
  # the item; shown with the item's menu open.
  wait_for 100 have_popup || { fail "no popup after the update"; return; }
  local ix iy iw ih px py pw ph
  read -r ix iy iw ih <<<"$(item_xy)"
  read -r px py pw ph <<<"$(popup_xy)"
  [ "$py" -ge $((iy + ih)) ] && [ "$py" -le $((iy + ih + 4)) ] || fail "the popup's top ($py) is not under the item"
  [ "$px" -lt $((ix + iw / 2)) ] && [ $((px + pw)) -gt $((ix + iw / 2)) ] || fail "the popup is not under the item"
  [ -z "$(tray_icon_of corvane-updater-mac)" ] || fail "the program put an icon in the tray as well"
  # The picture: the item with its popup, and beside it the item with its
  # menu open over the popup.
  local left=$((px < ix ? px : ix)) right=$((px + pw > ix + iw ? px + pw : ix + iw))
  import -window root "$CASE_DIR/screen.png"
  convert "$CASE_DIR/screen.png" -crop "$((right - left + 16))x$((py + ph + 8))+$((left - 8))+0" +repage \
    "$CASE_DIR/popup.png"
  if open_menu corvane-updater-mac 200 $((ix + iw / 2)) $((iy + ih / 2)) 1; then
    local mx my mw mh
    read -r mx my mw mh <<<"$MENU"
    menu_shot "$CASE_DIR/menu.png"
    right=$((mx + mw > ix + iw ? mx + mw : ix + iw))
    convert "$CASE_DIR/screen.png" -crop "$((right - mx + 16))x$((my + mh + 8))+$((mx - 8))+0" +repage \
      "$CASE_DIR/menu.png"
    convert "$CASE_DIR/popup.png" "$CASE_DIR/menu.png" -background black -gravity north +append \
      "$ARTEFACTS/statusitem-program.png"
    have_popup || fail "the popup went when the menu opened"
    wait_for 50 menu_closed corvane-updater-mac || fail "the status item's menu did not close"
  else
    fail "the status item's menu did not open"
  fi

  # A click on the text, away from the close mark: tray command 1.
  wait_for 50 have_popup || { fail "the popup went with the menu"; return; }
  click_popup -20 $((ph - 20))
  wait_for 100 told 1 || fail "a click on the popup gave no tray command 1"
  wait_for 50 no_popup || fail "the popup stayed after the click"
  told 2 && fail "the click on the popup also gave tray command 2"

  # The next balloon, closed at its mark (top left of the text): tray command 2.
  hand_over tolvan-2.1.dfu
  wait_for 1200 updates_done 2 || { fail "no second UPDATE OK"; return; }
  wait_for 100 have_popup || { fail "no popup after the second update"; return; }
  click_popup 20 34
  wait_for 100 told 2 || fail "a click on the close mark gave no tray command 2"
  wait_for 50 no_popup || fail "the popup stayed after its close mark was clicked"
  [ "$(grep -c "Tray command 1" "$CASE_DIR/err.txt")" = 1 ] || fail "the close mark also gave tray command 1"

  kill -TERM "$PROG"
  finished 300 || fail "the program did not end"
  [ "$RC" = 0 ] || fail "exit status $RC"
}

# The program ends while a popup is shown.
case_popup_terminate() {
  start_with_tolvan || return
  hand_over tolvan-2.1.dfu
  wait_for 1200 updates_done 1 || { fail "no UPDATE OK"; return; }
  wait_for 100 have_popup || { fail "no popup after the update"; return; }
  kill -TERM "$PROG"
  finished 300 || { fail "SIGTERM with a popup shown did not end the program"; return; }
  [ "$RC" = 0 ] || fail "exit status $RC after SIGTERM"
}

# The program ends while the status item's menu is open: the menu is taken
# down, not waited for.
case_menu_open_terminate() {
  start "$MAC" -noSingleInst
  wait_for 200 have_item || { fail "no status item"; return; }
  local x y w h
  read -r x y w h <<<"$(item_xy)"
  open_menu corvane-updater-mac 200 $((x + w / 2)) $((y + h / 2)) 1 || { fail "the status item's menu did not open"; return; }
  kill -TERM "$PROG"
  finished 200 || { fail "SIGTERM with the menu open did not end the program"; return; }
  [ "$RC" = 0 ] || fail "exit status $RC after SIGTERM"
}

for c in ${E2E_CASES:-menu balloons popup_terminate menu_open_terminate}; do
  CASE_DIR="$WORK/$c"
  mkdir -p "$CASE_DIR/home" "$CASE_DIR/sim"
  CASE_OK=1
  PROG=
  echo "case $c"
  "case_$c"
  [ -n "${PROG:-}" ] && stop
  if grep -l "\(ERROR\|WARNING\): \(Address\|Leak\|Thread\|UndefinedBehavior\)Sanitizer\|runtime error:" "$CASE_DIR"/*err.txt 2>/dev/null; then
    fail "a sanitizer reported (above)"
  fi
  if [ $CASE_OK = 1 ]; then passed=$((passed + 1)); echo "  ok"; else failed=$((failed + 1)); fi
done
echo "screenshots: $ARTEFACTS"
echo "$passed passed, $failed failed"
[ $failed = 0 ]
