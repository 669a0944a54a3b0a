#!/bin/sh
# Installs the Debian packages that are missing from the given groups.
# Usage: scripts/deps.sh build|test|package
set -eu
BUILD="build-essential cmake pkg-config git ca-certificates libcurl4-openssl-dev nlohmann-json3-dev \
libyaml-cpp-dev libsqlite3-dev libsecret-1-dev libsodium-dev libasio-dev \
libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libglib2.0-dev-bin \
fonts-dejavu-core"
TEST="googletest libgtest-dev libgmock-dev gnome-keyring dbus libsecret-tools python3 minisign \
xvfb webkit2gtk-driver imagemagick xdotool x11-utils python3-gi desktop-file-utils appstream \
lintian python3-debian"
# cpack's Debian packages: dpkg-shlibdeps (dpkg-dev) reads the libraries, `file` finds the programs.
PACKAGE="dpkg-dev file"
want="$BUILD"
for g in "$@"; do
    case "$g" in
        build) ;;
        test) want="$want $TEST $PACKAGE" ;;
        package) want="$want $PACKAGE" ;;
        *) echo "grupo desconocido: $g" >&2; exit 2 ;;
    esac
done
missing=""
for p in $want; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "Instalando:$missing"
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
