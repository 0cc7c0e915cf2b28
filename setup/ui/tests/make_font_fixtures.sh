#!/bin/sh
# Font fixtures from packaged faces: <out>/resources/{a.woff2, b.WOFF2,
# c.woff2} compressed with woff2_compress, plus one file that is no font and
# one truncated font, listed first by name.
set -eu
woff2=$1 fonts=$2 out=$3
work=$out/work
mkdir -p "$out/resources" "$work"
for f in DejaVuSerif DejaVuSansMono DejaVuSans-Bold; do
  cp "$fonts/$f.ttf" "$work/"
  "$woff2" "$work/$f.ttf" >/dev/null
done
cp "$work/DejaVuSerif.woff2" "$out/resources/a.woff2"
cp "$work/DejaVuSansMono.woff2" "$out/resources/b.WOFF2"
cp "$work/DejaVuSans-Bold.woff2" "$out/resources/c.woff2"
printf 'wOF2 not really a font' >"$out/resources/0-corrupt.woff2"
head -c 4000 "$work/DejaVuSerif.woff2" >"$out/resources/1-truncated.woff2"
