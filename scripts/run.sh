#!/bin/sh
# Installs what is missing and builds the programs. Without arguments it opens
# the Nimbrel window; with arguments it runs the command-line interface.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ "$#" -eq 0 ]; then
    cmake --build build/release -j"$(nproc)" --target nimbrel >/dev/null
    exec build/release/nimbrel
fi
cmake --build build/release -j"$(nproc)" --target nimbrel-cli >/dev/null
exec build/release/nimbrel-cli "$@"
