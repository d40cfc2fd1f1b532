#!/bin/bash
# Runs a command on a private session bus with a notification daemon on the
# current display, so that notifications (the tray's balloons) are shown for
# real. Usage: with-notifications.sh <command> [args...]
# Meant to run inside xvfb-run: the daemon needs a display.
set -u
if [ -z "${INSIDE_NOTIFICATION_BUS:-}" ]; then
  export INSIDE_NOTIFICATION_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
config=$(mktemp)
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; rm -f "$config"' EXIT
# Notifications stay until closed: the program's own timer ends them.
printf '[global]\n    timeout = 0\n' >"$config"
dunst -config "$config" >/dev/null 2>&1 &
daemon=$!
if ! gdbus wait --session --timeout 20 org.freedesktop.Notifications; then
  echo "with-notifications: the notification daemon did not start" >&2
  exit 1
fi
"$@"
