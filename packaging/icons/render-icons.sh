#!/usr/bin/env bash
# Renders the programs' icons from their SVG sources into the PNG sizes the
# desktop's icon theme looks for (hicolor/<size>x<size>/apps/<name>.png).
# Needs rsvg-convert (Debian: librsvg2-bin). Run it after changing an SVG and
# commit the PNG files it writes.
set -euo pipefail
cd "$(dirname "$0")"
for name in quillshare quillshare-tour; do
  for size in 16 32 48 64 128 256; do
    mkdir -p "hicolor/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" -o "hicolor/${size}x${size}/apps/$name.png" "$name.svg"
  done
done
