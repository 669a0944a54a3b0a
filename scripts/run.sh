#!/bin/sh
# Installs what is missing, builds the programs and starts Nimbrel with the
# given arguments.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target nimbrel-cli >/dev/null
exec build/release/nimbrel-cli "$@"
