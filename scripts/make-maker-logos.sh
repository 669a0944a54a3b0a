#!/bin/sh
# Draws the maker's logo for both themes from scripts/maker-logo.svg into web/.
# The PNGs are committed, so a build needs neither this script nor its fonts.
# Needs rsvg-convert (Debian librsvg2-bin) and the DejaVu fonts.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
web="$here/../web"
draw() {
    sed "s/@INK@/$1/" "$here/maker-logo.svg" | rsvg-convert --format=png --width=342 --height=128 -o "$web/$2"
}
draw "#FFFFFF" holv-blanco.png
draw "#111111" holv-negro.png
