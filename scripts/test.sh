#!/bin/sh
# Installs what is missing, builds the test configuration and runs every test
# with the services the tests need (a Secret Service on a private D-Bus).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh build test
cmake -S . -B build/test -DNIMBREL_TESTING=ON -DNIMBREL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j"$(nproc)"
# The release programs too: the package test finds Debian's hardening in them.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)"
NIMBREL_RELEASE_BUILD="$(pwd)/build/release" dbus-run-session -- scripts/test-session.sh "$@"
# Then every test but the window tests again, built with the sanitizers.
exec scripts/test-sanitize.sh "$@"
