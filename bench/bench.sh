#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Speed of tarnconv beside netpbm's PCX decoder and beside the I/O floor (a
# program that reads the input and writes the same TRN bytes in the same
# blocks, and does nothing else), on a dense page of text and on the worst
# case, a page of alternating pixels: wall times (median of several runs) on
# one core, on two (the smallest machine the converter runs on) and on all,
# instruction counts (callgrind), peak memory; 63 pages both into an empty
# folder and over the TRN files of a run before; the dense page in colour as
# a 24-bit page and as an 8-bit page with its 256-colour palette, and as a
# 1-bit page whose palette lists white first.
# usage: bench/bench.sh [path/to/tarnconv] [runs] [path/to/io_floor]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tarnconv=$(realpath "${1:-$here/../build/tarnconv}")
runs=${2:-7}
io_floor=$(realpath "${3:-$(dirname "$tarnconv")/bench/io_floor}")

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

# A DCX of $3 copies of a page: the directory, then the pages.
make_dcx() {
  python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
page = open(sys.argv[1], "rb").read()
n = int(sys.argv[3])
head = 4 + 4 * (n + 1)
with open(sys.argv[2], "wb") as f:
    f.write(struct.pack("<I", 987654321))
    f.write(b"".join(struct.pack("<I", head + i * len(page)) for i in range(n)) + struct.pack("<I", 0))
    for _ in range(n):
        f.write(page)
PY
}
make_dcx dense.pcx dense.dcx 63
make_dcx alt.pcx alt.dcx 10
for i in $(seq -w 1 63); do cp dense.pcx "p$i.pcx"; done
for i in $(seq -w 1 10); do cp alt.pcx "a$i.pcx"; done
# The TRN bytes the floor writes, from a conversion done beforehand.
mkdir ref
"$tarnconv" dense.pcx ref/dense >/dev/null 2>&1
"$tarnconv" alt.pcx ref/alt >/dev/null 2>&1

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
pcxtoppm_10() { for f in a??.pcx; do pcxtoppm "$f" >/dev/null; done; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
two=(taskset -c 0,1)
one=(taskset -c 0)

printf 'dense page: %s bytes of PCX; 63-page DCX: %s bytes; 24-bit page: %s; 8-bit page: %s\n' \
  "$(stat -c %s dense.pcx)" "$(stat -c %s dense.dcx)" "$(stat -c %s dense24.pcx)" "$(stat -c %s dense8.pcx)"
printf 'processors: %s; the programs run on two of them unless a row says otherwise\n\n' "$(nproc)"
t_page=$(wall "${two[@]}" "$tarnconv" dense.pcx o/out)
t_over=$(over=1 wall "${two[@]}" "$tarnconv" dense.dcx o/out)
t_24=$(wall "${two[@]}" "$tarnconv" dense24.pcx o/out)
t_8=$(wall "${two[@]}" "$tarnconv" dense8.pcx o/out)
p_page=$(wall "${two[@]}" pcxtoppm dense.pcx)
p_24=$(wall "${two[@]}" pcxtoppm dense24.pcx)
p_8=$(wall "${two[@]}" pcxtoppm dense8.pcx)
p_63=$(wall "${two[@]}" bash -c "$(declare -f pcxtoppm_63); pcxtoppm_63")
p_10=$(wall "${two[@]}" bash -c "$(declare -f pcxtoppm_10); pcxtoppm_10")
f_page=$(wall "${two[@]}" "$io_floor" dense.pcx ref/DENSE.TRN 1 o/OUT)
f_63=$(wall "${two[@]}" "$io_floor" dense.dcx ref/DENSE.TRN 63 o/OUT)
f_10=$(wall "${two[@]}" "$io_floor" alt.dcx ref/ALT.TRN 10 o/OUT)
f_24=$(wall "${two[@]}" "$io_floor" dense24.pcx ref/DENSE.TRN 1 o/OUT)
f_8=$(wall "${two[@]}" "$io_floor" dense8.pcx ref/DENSE.TRN 1 o/OUT)
row='%-34s %10s %10s %10s %14s %12s\n'
printf "$row" "wall time (us, median)" tarnconv pcxtoppm floor "tarn/pcxtoppm" "tarn/floor"
printf "$row" "dense page" "$t_page" "$p_page" "$f_page" "$(ratio "$t_page" "$p_page")" "$(ratio "$t_page" "$f_page")"
for cpus in one two all; do
  case $cpus in
    one) pin=("${one[@]}") label="one core (one thread)" ;;
    two) pin=("${two[@]}") label="two cores" ;;
    all) pin=() label="all $(nproc) processors (at most 8 threads)" ;;
  esac
  t_dcx=$(wall "${pin[@]}" "$tarnconv" dense.dcx o/out)
  t_alt=$(wall "${pin[@]}" "$tarnconv" alt.dcx o/out)
  printf "$row" "63 dense pages, $cpus" "$t_dcx" "$p_63" "$f_63" "$(ratio "$t_dcx" "$p_63")" "$(ratio "$t_dcx" "$f_63")"
  printf "$row" "10 alternating pages, $cpus" "$t_alt" "$p_10" "$f_10" "$(ratio "$t_alt" "$p_10")" "$(ratio "$t_alt" "$f_10")"
  [ "$cpus" = two ] && goal_dcx=$t_dcx goal_alt=$t_alt
  echo "  ($cpus: $label)"
done
printf "$row" "63 dense pages over their files" "$t_over" "$p_63" "$f_63" "$(ratio "$t_over" "$p_63")" "$(ratio "$t_over" "$f_63")"
printf "$row" "24-bit page" "$t_24" "$p_24" "$f_24" "$(ratio "$t_24" "$p_24")" "$(ratio "$t_24" "$f_24")"
printf "$row" "8-bit page" "$t_8" "$p_8" "$f_8" "$(ratio "$t_8" "$p_8")" "$(ratio "$t_8" "$f_8")"
echo "(pcxtoppm runs once per page; the floor reads each input and writes its TRN files)"

instr() {
  valgrind --tool=callgrind --callgrind-out-file=cg.out "$@" >/dev/null 2>cg.log
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' cg.log
}
i_page=$(instr "$tarnconv" dense.pcx o/out)
i_ref=$(instr pcxtoppm dense.pcx)
i_alt=$(instr "$tarnconv" alt.pcx o/out)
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
m_one=$(peak "${one[@]}" "$tarnconv" dense.dcx o/out)
m_two=$(peak "${two[@]}" "$tarnconv" dense.dcx o/out)
m_all=$(peak "$tarnconv" dense.dcx o/out)
printf '\n%-28s %10s %12s %12s %12s\n' "peak memory (KB)" "1 page" "63, 1 core" "63, 2 cores" "63, all"
printf '%-28s %10s %12s %12s %12s\n' "tarnconv" "$m_page" "$m_one" "$m_two" "$m_all"
printf '%-28s %10s %12s %12s %12s\n' "ratio to one page" "1" "$(ratio "$m_one" "$m_page")" "$(ratio "$m_two" "$m_page")" "$(ratio "$m_all" "$m_page")"

# The goals, on two cores: the dense page at most 1/20 of pcxtoppm's
# instructions, 63 pages at least 15 times faster than pcxtoppm and at most
# 2.5 times the floor; the worst case at least 5 times faster and at most 1.5
# times the floor; peak memory at most 1.1 times one page's, plus 1 MB per
# extra thread.
echo
echo "goals (two cores):"
printf '  dense page instructions / pcxtoppm  %s  (at most 0.050)\n' "$(ratio "$i_page" "$i_ref")"
printf '  63 pages: pcxtoppm / tarnconv       %s  (at least 15)\n' "$(ratio "$p_63" "$goal_dcx")"
printf '  63 pages: tarnconv / floor          %s  (at most 2.5)\n' "$(ratio "$goal_dcx" "$f_63")"
printf '  worst case: pcxtoppm / tarnconv     %s  (at least 5)\n' "$(ratio "$p_10" "$goal_alt")"
printf '  worst case: tarnconv / floor        %s  (at most 1.5)\n' "$(ratio "$goal_alt" "$f_10")"
printf '  peak memory, 63 pages / allowed     %s  (at most 1)\n' \
  "$(awk -v m="$m_two" -v p="$m_page" 'BEGIN { printf "%.3f", m / (1.1 * p + 1024) }')"
cmp -s o/OUT.TRN o/OUT01.TRN && echo "(the DCX's pages and the single page give the same TRN bytes)"
for f in white_first dense24 dense8; do
  rm -rf c && mkdir c && "$tarnconv" $f.pcx c/out >/dev/null 2>&1 && "$tarnconv" dense.pcx c/ref >/dev/null 2>&1 &&
    cmp -s c/OUT.TRN c/REF.TRN && echo "($f.pcx gives the dense page's TRN bytes)"
done
