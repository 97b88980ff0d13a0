#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes docs/dither-page.png, the README's picture of --dither: the
# photo-like page of tests/fixtures/photo/ as the picture it was made from,
# converted by tarnconv with the threshold and with --dither, each TRN file
# turned back into a picture by trn2pbm, side by side at full size, each
# under its label.
# Builds nothing: it runs the programs of an existing build folder.
# usage: tools/make_dither_page.sh [BUILD_FOLDER]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
photo=$root/tests/fixtures/photo
out=$root/docs/dither-page.png

for prog in tarnconv trn2pbm; do
  [ -x "$build/$prog" ] || { echo "$build/$prog not found: build the project first" >&2; exit 1; }
done
for tool in pamcut pamfile ppmtoppm ppmmake pnmpaste pbmtext pnmpad pnmcat pnmtopng; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install netpbm)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The page's written lines (all but its last) and its own width.
read -r width height < <(pamfile "$photo/photo.pgm" | sed -n 's/.* \([0-9]*\) by \([0-9]*\).*/\1 \2/p')
height=$((height - 1))
"$build/tarnconv" -q "$photo/photo.pcx" "$work/threshold" && "$build/trn2pbm" "$work/THRESHOL.TRN" "$work/threshold.pbm"
"$build/tarnconv" -q --dither "$photo/photo.pcx" "$work/dither" && "$build/trn2pbm" "$work/DITHER.TRN" "$work/dither.pbm"

# One column per picture: its label over the page in a grey frame.
ppmmake gray60 $((width + 2)) $((height + 2)) >"$work/frame.ppm"
column() { # IMAGE LABEL
  pamcut -left 0 -top 0 -width "$width" -height "$height" "$1" | ppmtoppm >"$work/cut.ppm"
  pnmpaste "$work/cut.ppm" 1 1 "$work/frame.ppm" >"$work/piece.pnm"
  pbmtext -builtin fixed "$2" | pnmpad -white -width $((width + 2)) -halign 0 >"$work/label.pnm"
  pnmcat -white -tb -jleft "$work/label.pnm" "$work/piece.pnm"
}
column "$photo/photo.pgm" "the picture (grey)" >"$work/c1.pnm"
column "$work/threshold.pbm" "tarnconv (threshold)" | pnmpad -white -left 16 >"$work/c2.pnm"
column "$work/dither.pbm" "tarnconv --dither" | pnmpad -white -left 16 >"$work/c3.pnm"
mkdir -p "$(dirname "$out")"
pnmcat -white -lr -jtop "$work/c1.pnm" "$work/c2.pnm" "$work/c3.pnm" |
  pnmpad -white -left 8 -right 8 -top 4 -bottom 8 | pnmtopng -compression 9 >"$out"
echo "wrote $out" >&2
