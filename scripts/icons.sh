#!/usr/bin/env bash
# Draws the application icon's PNG sizes for the hicolor theme with ImageMagick, from the same
# geometry as resources/icons/com.ostrevane.quorvel.svg (ImageMagick here has no SVG reader).
# Run it after changing the icon and commit the result: the build does not draw icons.
set -euo pipefail
cd "$(dirname "$0")/../resources/icons"
command -v convert >/dev/null || { echo "needs ImageMagick (apt-get install imagemagick)" >&2; exit 1; }
big=$(mktemp --suffix=.png)
trap 'rm -f "$big"' EXIT
# Drawn at 1024 px (8x the 128-unit design), then scaled down for each size.
convert -size 1024x1024 xc:none \
  -fill '#d7603f' -draw 'roundrectangle 32,32 991,991 208,208' \
  -fill white -draw 'polygon 256,384 720,384 720,304 848,416 720,528 720,448 256,448' \
  -fill white -draw 'polygon 768,576 304,576 304,496 176,608 304,720 304,640 768,640' \
  "$big"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "hicolor/${size}x${size}"
  convert "$big" -filter Lanczos -resize "${size}x${size}" -define png:exclude-chunks=date,time \
    -strip "PNG32:hicolor/${size}x${size}/com.ostrevane.quorvel.png"
done
