#!/bin/sh
# Started by WebKitWebDriver in place of the desktop program (the window
# tests' "binary"): starts $NIMBREL_UI_PROGRAM without arguments and records
# its pid, its standard error and its exit code in $NIMBREL_UI_RECORD.
#
# With NIMBREL_UI_TAKE_INSPECTOR_PORT=1 a socket takes the inspector port the
# driver handed out before the first start of a test gets it, as a socket of
# another test may, so the rig's way out of that can be tried; the pid of the
# process that holds it goes to $NIMBREL_UI_RECORD/inspector-port-holder.
rec="$NIMBREL_UI_RECORD"
if [ "${NIMBREL_UI_TAKE_INSPECTOR_PORT:-}" = 1 ] && mkdir "$rec/inspector-port-taken" 2>/dev/null; then
    python3 -c '
import os, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
pid = os.fork()
if pid == 0:
    os.setsid()
    time.sleep(30)
    os._exit(0)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write("%d\n" % pid)
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
' "${WEBKIT_INSPECTOR_SERVER##*:}" "$rec/inspector-port-holder" </dev/null >/dev/null 2>&1
fi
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
