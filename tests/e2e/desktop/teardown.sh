#!/usr/bin/env bash
# A nested test desktop ends every process it started, a detached child too, also on failure.
set -uo pipefail
with_desktop=$1
record=$(mktemp)
trap 'rm -f "$record"' EXIT
RECORD=$record "$with_desktop" bash -c '
  for name in Xvfb openbox gnome-keyring-daemon dbus-daemon; do
    for pid in $(pgrep -f "^([^ ]*/)?$name( |\$)"); do
      grep -qsz "^KORVA_TEST_DESKTOP=$KORVA_TEST_DESKTOP\$" /proc/$pid/environ && echo "$name $pid" >> "$RECORD"
    done
  done
  setsid sleep 300 </dev/null >/dev/null 2>&1 &
  echo "sleep $!" >> "$RECORD"
  exit 7'
rc=$?
[ "$rc" -eq 7 ] || { echo "exit status $rc, expected 7" >&2; exit 1; }
for name in Xvfb openbox gnome-keyring-daemon dbus-daemon sleep; do
  grep -q "^$name " "$record" || { echo "no $name recorded" >&2; cat "$record" >&2; exit 1; }
done
left=0
while read -r name pid; do
  # A zombie has ended; only its parent has not reaped it yet.
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
  if [ -n "$state" ] && [ "$state" != Z ]; then echo "still running: $name $pid" >&2; left=1; fi
done < "$record"
[ "$left" -eq 0 ] && echo "teardown ok"
exit "$left"
