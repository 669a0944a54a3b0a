#!/bin/sh
# Installs what is missing, builds the release programs and writes the Debian
# package build/release/nimbrel_<version>_<arch>.deb. Arguments go to CMake
# (e.g. -DNIMBREL_GITEA_URL=https://git.example.org) and stay in the build
# folder's cache for the next run.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh build package
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build build/release -j"$(nproc)" >/dev/null
cd build/release
if ! report=$(cpack -G DEB 2>&1); then
    printf '%s\n' "$report" >&2
    exit 1
fi
printf '%s\n' "$report" | sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p'
