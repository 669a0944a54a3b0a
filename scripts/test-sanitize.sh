#!/bin/sh
# Builds the programs and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/sanitize (without the desktop program, so
# without the window tests) and runs every test there with the services the
# tests need. The first report (a leak included) ends the process that made it.
# Arguments are passed to CTest.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh build test
# -O1 builds a quarter faster than -O2 and still inlines, which some faults
# need to show.
cmake -S . -B build/sanitize -DNIMBREL_TESTING=ON -DNIMBREL_WERROR=ON -DNIMBREL_SANITIZE=ON \
    -DNIMBREL_DESKTOP=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    >/dev/null
cmake --build build/sanitize -j"$(nproc)"

# Every process the tests start inherits these, nimbrel-cli among them. The
# reports go to files, so one from a process whose end a test does not check
# (or whose failure it expects) still fails the run. A process stopped by a
# report ends with status 86, which no test expects.
REPORTS="$(pwd)/build/sanitize/reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:exitcode=86:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:exitcode=86:print_stacktrace=1:log_path=$REPORTS/ubsan"
status=0
NIMBREL_TEST_BUILD=build/sanitize dbus-run-session -- scripts/test-session.sh "$@" || status=$?
for report in "$REPORTS"/*; do
    [ -e "$report" ] || continue
    echo "=== $report" >&2
    cat "$report" >&2
    status=1
done
exit "$status"
