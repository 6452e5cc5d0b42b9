#!/bin/sh
# Renders the PNG sizes of the icon from vlmirror.svg (needs rsvg-convert,
# from librsvg2-bin).  The PNGs are kept in the tree so that building the
# package needs no SVG renderer; run this after changing the SVG.
set -eu
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" vlmirror.svg -o "vlmirror-$size.png"
done
