#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes docs/fax-page.png, the README's picture: a piece of page 1 of
# samples/fax.dcx as netpbm's pcxtoppm decodes it, beside the same piece of
# that page converted by tarnconv and turned back into a picture by trn2pbm,
# both at full size, each under its label.
# Builds nothing: it runs the programs of an existing build folder.
# usage: tools/make_readme_page.sh [BUILD_FOLDER]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
dcx=$root/samples/fax.dcx
out=$root/docs/fax-page.png

for prog in tarnconv trn2pbm; do
  [ -x "$build/$prog" ] || { echo "$build/$prog not found: build the project first" >&2; exit 1; }
done
missing=()
for tool in pcxtoppm pamcut ppmtoppm ppmmake pnmpaste pbmtext pnmpad pnmcat pnmtopng od; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing netpbm (for ${missing[*]})" >&2
  apt-get install -y netpbm >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y netpbm >/dev/null; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The piece shown: the text box of the page and the line running into it.
left=424 top=0 width=280 height=89

# What went in: page 1 cut out of the DCX file, from the first offset of its
# directory to the second (or to the end of the file), decoded by pcxtoppm.
read -r first second < <(od --endian=little -An -tu4 -j 4 -N 8 "$dcx")
if [ "$second" -gt "$first" ]; then
  tail -c +$((first + 1)) "$dcx" | head -c $((second - first)) >"$work/page1.pcx"
else
  tail -c +$((first + 1)) "$dcx" >"$work/page1.pcx"
fi
pcxtoppm "$work/page1.pcx" >"$work/in.ppm" 2>/dev/null

# What came out: the whole DCX converted by tarnconv, page 1 decoded by trn2pbm.
"$build/tarnconv" "$dcx" "$work/fax" >/dev/null 2>&1
"$build/trn2pbm" "$work/FAX01.TRN" "$work/out.pbm"

# One column per picture: its label over the piece in a grey frame.
ppmmake gray60 $((width + 2)) $((height + 2)) >"$work/frame.ppm"
column() { # IMAGE LABEL
  pamcut -left $left -top $top -width $width -height $height "$1" | ppmtoppm >"$work/cut.ppm"
  pnmpaste "$work/cut.ppm" 1 1 "$work/frame.ppm" >"$work/piece.pnm"
  pbmtext -builtin fixed "$2" | pnmpad -white -width $((width + 2)) -halign 0 >"$work/label.pnm"
  pnmcat -white -tb -jleft "$work/label.pnm" "$work/piece.pnm"
}
column "$work/in.ppm" "PCX input (pcxtoppm)" >"$work/in-column.pnm"
column "$work/out.pbm" "TRN output (trn2pbm)" | pnmpad -white -left 16 >"$work/out-column.pnm"
mkdir -p "$(dirname "$out")"
pnmcat -white -lr -jtop "$work/in-column.pnm" "$work/out-column.pnm" |
  pnmpad -white -left 8 -right 8 -top 4 -bottom 8 | pnmtopng -compression 9 >"$out"
echo "wrote $out" >&2
