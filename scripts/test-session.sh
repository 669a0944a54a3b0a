#!/bin/sh
# Runs inside dbus-run-session: starts an unlocked keyring and runs CTest in
# build/test (or the build folder named by NIMBREL_TEST_BUILD).
set -eu
KEYRING_HOME="$(mktemp -d)"
trap 'rm -rf "$KEYRING_HOME"' EXIT
printf 'nimbrel-test' | HOME="$KEYRING_HOME" gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
cd "${NIMBREL_TEST_BUILD:-build/test}"
ctest --output-on-failure --timeout 300 -j"$(nproc)" "$@"
