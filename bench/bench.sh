#!/usr/bin/env bash
# Speed of tarnconv beside netpbm's PCX decoder and the floor (cat), on a
# dense page of text: wall times (median of several runs), instruction
# counts (callgrind), peak memory, and the worst case of alternating pixels;
# 63 pages both into an empty folder and over the TRN files of a run before.
# the same page in colour as a 24-bit page and as an 8-bit page with its
# 256-colour palette, and as a 1-bit page whose palette lists white first.
# usage: bench/bench.sh [path/to/tarnconv] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tarnconv=$(realpath "${1:-$here/../build/tarnconv}")
runs=${2:-7}

missing=()
for tool in pbmtext:netpbm pcxtoppm:netpbm valgrind:valgrind /usr/bin/time:time; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  apt-get install -y "${missing[@]}" >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The dense page: 120 lines of text, 2560 x 3300, written by ppmtopcx.
words=(tarn image page scan fax line run pixel white black header offset block buffer)
for ((l = 0; l < 120; l++)); do
  line=""
  for ((w = 0; ${#line} < 175; w++)); do line+="${words[$(((l * 7 + w * 3) % ${#words[@]}))]} "; done
  echo "$line"
done | pbmtext -builtin fixed | pnmenlarge 2 | pnmpad -white -width 2560 -height 3300 >dense.pbm
ppmtopcx dense.pbm >dense.pcx 2>/dev/null
# The same page in colour, dark blue text on cream: 24 bits in 3 planes, and
# 8 bits in 1 plane with the 256-colour palette.
pnmdepth 255 dense.pbm 2>/dev/null | pgmtoppm 'rgb:20/20/80-rgb:ff/f0/c0' >dense.ppm
ppmtopcx -24bit dense.ppm >dense24.pcx 2>/dev/null
ppmtopcx -8bit dense.ppm >dense8.pcx 2>/dev/null
# The 1-bit page with its palette entries swapped and its bits inverted, as
# ImageMagick writes it: a set bit is black and is copied as it is.
python3 - dense.pcx white_first.pcx <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
h = bytearray(d[:128])
h[16:19], h[19:22] = d[19:22], d[16:19]
data, i = bytearray(), 128
while i < len(d):
    if d[i] >= 0xC0:
        data += bytes([d[i + 1]]) * (d[i] & 0x3F)
        i += 2
    else:
        data.append(d[i])
        i += 1
data = bytes(x ^ 0xFF for x in data)
out, j = bytearray(), 0
while j < len(data):
    k = j
    while k < len(data) and k - j < 63 and data[k] == data[j]:
        k += 1
    if k - j > 1 or data[j] >= 0xC0:
        out += bytes([0xC0 | (k - j), data[j]])
    else:
        out.append(data[j])
    j = k
open(sys.argv[2], "wb").write(bytes(h) + bytes(out))
PY
# Alternating pixels: the longest TRN lines.
pbmmake -gray 2560 3300 >alt.pbm
ppmtopcx alt.pbm >alt.pcx 2>/dev/null

# A DCX of 63 copies of a page: the directory, then the pages.
make_dcx() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
page = open(sys.argv[1], "rb").read()
head = 4 + 4 * 64
with open(sys.argv[2], "wb") as f:
    f.write(struct.pack("<I", 987654321))
    f.write(b"".join(struct.pack("<I", head + i * len(page)) for i in range(63)) + struct.pack("<I", 0))
    for _ in range(63):
        f.write(page)
PY
}
make_dcx dense.pcx dense.dcx
for i in $(seq -w 1 63); do cp dense.pcx "p$i.pcx"; done

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# wall microseconds of a command, median of $runs runs; each run starts in
# an empty folder o/, as a first conversion does, or with over=1 in o/ as
# the run before left it, so that each TRN file replaces one of the same
# name.
wall() {
  if [ "${over:-0}" = 1 ]; then rm -rf o && mkdir o && "$@" >/dev/null 2>&1; fi
  for ((r = 0; r < runs; r++)); do
    local t0 t1
    if [ "${over:-0}" != 1 ]; then rm -rf o && mkdir o; fi
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done | median
}
pcxtoppm_63() { for f in p??.pcx; do pcxtoppm "$f" >/dev/null; done; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

printf 'dense page: %s bytes of PCX; 63-page DCX: %s bytes; 24-bit page: %s; 8-bit page: %s\n\n' \
  "$(stat -c %s dense.pcx)" "$(stat -c %s dense.dcx)" "$(stat -c %s dense24.pcx)" "$(stat -c %s dense8.pcx)"
t_page=$(wall "$tarnconv" dense.pcx o/out)
t_dcx=$(wall "$tarnconv" dense.dcx o/out)
t_over=$(over=1 wall "$tarnconv" dense.dcx o/out)
t_alt=$(wall "$tarnconv" alt.pcx o/alt)
t_24=$(wall "$tarnconv" dense24.pcx o/out)
t_8=$(wall "$tarnconv" dense8.pcx o/out)
p_page=$(wall pcxtoppm dense.pcx)
p_24=$(wall pcxtoppm dense24.pcx)
p_8=$(wall pcxtoppm dense8.pcx)
p_63=$(wall pcxtoppm_63)
p_alt=$(wall pcxtoppm alt.pcx)
c_page=$(wall cat dense.pcx)
c_dcx=$(wall cat dense.dcx)
c_24=$(wall cat dense24.pcx)
c_8=$(wall cat dense8.pcx)
row='%-28s %10s %10s %10s %14s %10s\n'
printf "$row" "wall time (us, median)" tarnconv pcxtoppm cat "tarn/pcxtoppm" "tarn/cat"
printf "$row" "dense page" "$t_page" "$p_page" "$c_page" "$(ratio "$t_page" "$p_page")" "$(ratio "$t_page" "$c_page")"
printf "$row" "63 pages (DCX / 63 files)" "$t_dcx" "$p_63" "$c_dcx" "$(ratio "$t_dcx" "$p_63")" "$(ratio "$t_dcx" "$c_dcx")"
printf "$row" "63 pages over their files" "$t_over" "$p_63" "$c_dcx" "$(ratio "$t_over" "$p_63")" "$(ratio "$t_over" "$c_dcx")"
printf "$row" "alternating pixels" "$t_alt" "$p_alt" "-" "$(ratio "$t_alt" "$p_alt")" "-"
printf "$row" "24-bit page" "$t_24" "$p_24" "$c_24" "$(ratio "$t_24" "$p_24")" "$(ratio "$t_24" "$c_24")"
printf "$row" "8-bit page" "$t_8" "$p_8" "$c_8" "$(ratio "$t_8" "$p_8")" "$(ratio "$t_8" "$c_8")"

instr() {
  valgrind --tool=callgrind --callgrind-out-file=cg.out "$@" >/dev/null 2>cg.log
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' cg.log
}
i_page=$(instr "$tarnconv" dense.pcx o/out)
i_ref=$(instr pcxtoppm dense.pcx)
i_alt=$(instr "$tarnconv" alt.pcx o/alt)
i_alt_ref=$(instr pcxtoppm alt.pcx)
rm -rf o && mkdir o
i_dcx=$(instr "$tarnconv" dense.dcx o/out)
i_over=$(instr "$tarnconv" dense.dcx o/out)
printf '\n%-28s %14s %14s %14s\n' "instructions (callgrind)" tarnconv pcxtoppm "tarn/pcxtoppm"
printf '%-28s %14s %14s %14s\n' "dense page" "$i_page" "$i_ref" "$(ratio "$i_page" "$i_ref")"
printf '%-28s %14s %14s %14s\n' "alternating pixels" "$i_alt" "$i_alt_ref" "$(ratio "$i_alt" "$i_alt_ref")"
i_white=$(instr "$tarnconv" white_first.pcx o/out)
i_24=$(instr "$tarnconv" dense24.pcx o/out)
i_24_ref=$(instr pcxtoppm dense24.pcx)
i_8=$(instr "$tarnconv" dense8.pcx o/out)
i_8_ref=$(instr pcxtoppm dense8.pcx)
printf '%-28s %14s %14s %14s\n' "dense page, white first" "$i_white" "-" "-"
printf '%-28s %14s %14s %14s\n' "24-bit page" "$i_24" "$i_24_ref" "$(ratio "$i_24" "$i_24_ref")"
printf '%-28s %14s %14s %14s\n' "8-bit page" "$i_8" "$i_8_ref" "$(ratio "$i_8" "$i_8_ref")"
printf '%-28s %14s %14s %14s\n' "63 pages (DCX)" "$i_dcx" "-" "-"
printf '%-28s %14s %14s %14s\n' "63 pages over their files" "$i_over" "-" "-"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
rm -rf o && mkdir o
m_page=$(peak "$tarnconv" dense.pcx o/out)
m_dcx=$(peak "$tarnconv" dense.dcx o/out)
printf '\n%-28s %10s %10s %10s\n' "peak memory (KB)" "1 page" "63 pages" "63/1"
printf '%-28s %10s %10s %10s\n' "tarnconv" "$m_page" "$m_dcx" "$(ratio "$m_dcx" "$m_page")"
cmp -s o/OUT.TRN o/OUT01.TRN && echo "(the DCX's pages and the single page give the same TRN bytes)"
for f in white_first dense24 dense8; do
  rm -rf c && mkdir c && "$tarnconv" $f.pcx c/out >/dev/null 2>&1 && "$tarnconv" dense.pcx c/ref >/dev/null 2>&1 &&
    cmp -s c/OUT.TRN c/REF.TRN && echo "($f.pcx gives the dense page's TRN bytes)"
done
