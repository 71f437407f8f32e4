#!/usr/bin/env bash
# Regenerates the icons (48x48) and the splash picture (640x400) from the SVG
# sources in this folder. Needs g++, pkg-config and Qt 5 with its SVG module
# (scripts/setup installs them); ImageMagick's montage for the contact sheet.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "$here/.." && pwd)
res=$(cd "$out/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

g++ -std=c++17 -O1 -fPIC -o "$work/render" "$here/render.cpp" $(pkg-config --cflags --libs Qt5Svg Qt5Gui)
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"

for svg in "$here"/*.svg; do
  name=$(basename "$svg" .svg)
  if [ "$name" = default_splash ]; then
    "$work/render" "$svg" "$res/default_splash.png" 640 400
  else
    "$work/render" "$svg" "$out/$name.png" 48 48
  fi
done

if [ "${1:-}" = --sheet ]; then
  montage -font DejaVu-Sans -pointsize 9 -label '%t' -background '#d8d8d8' -geometry 48x48+10+6 -tile 8x "$out"/*.png "$work/sheet.png"
  cp "$work/sheet.png" "${2:-$PWD/icons-sheet.png}"
fi
