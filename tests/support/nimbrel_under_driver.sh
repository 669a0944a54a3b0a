#!/bin/sh
# Started by WebKitWebDriver in place of the desktop program (the window
# tests' "binary"): starts $NIMBREL_UI_PROGRAM without arguments and records
# its pid, its standard error and its exit code in $NIMBREL_UI_RECORD.
rec="$NIMBREL_UI_RECORD"
"$NIMBREL_UI_PROGRAM" 2>>"$rec/stderr" &
child=$!
echo "$child" >"$rec/pid.tmp" && mv "$rec/pid.tmp" "$rec/pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
    wait "$child"
    rc=$?
    kill -0 "$child" 2>/dev/null || break
done
echo "$rc" >"$rec/exit.tmp" && mv "$rec/exit.tmp" "$rec/exit"
exit "$rc"
