#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Speed of tarnconv beside netpbm's PCX decoder and beside the I/O floor (a
# program that reads the input and writes the same TRN bytes in the same
# blocks, and does nothing else), on a dense page of text and on the worst
# case, a page of alternating pixels: wall times (median of several runs) on
# one core, on two (the smallest machine the converter runs on) and on all,
# instruction counts (callgrind), peak memory; 63 pages both into an empty
# folder and over the TRN files of a run before; the dense page in colour as
# a 24-bit page and as an 8-bit page with its 256-colour palette (each also
# dithered, --dither, beside the threshold), and as a
# 1-bit page whose palette lists white first and whose bits agree with it
# (written once, beside the dense page).
# Then the goals, each beside its figure and whether it was met: the colour
# pages, 200 dense pages on two cores and on seven, 1023 pages into a folder
# of 50,000 files, a batch of 200 small faxes of one run each (beside
# BENCH_REFERENCE, another tarnconv, when that is set), and what must stay.
# Every converted file is checked; the script exits 1 when one is not what
# it must be, and 2 when a tool it needs is missing (it installs nothing).
# usage: bench/bench.sh [path/to/tarnconv] [runs] [path/to/io_floor]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tarnconv=$(realpath -m "${1:-$here/../build/tarnconv}")
runs=${2:-7}
io_floor=$(realpath -m "${3:-$(dirname "$tarnconv")/bench/io_floor}")
trn2pbm=$(dirname "$tarnconv")/trn2pbm
reference=${BENCH_REFERENCE:+$(realpath -m "$BENCH_REFERENCE")}
# shellcheck source=common.sh
. "$here/common.sh"

missing=()
for tool in pbmtext:netpbm pcxtoppm:netpbm valgrind:valgrind /usr/bin/time:time python3:python3 taskset:util-linux; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench.sh: missing tools; install them with: apt-get install $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')" >&2
  exit 2
fi
for program in "$tarnconv" "$io_floor" "$trn2pbm" ${reference:+"$reference"}; do
  [ -x "$program" ] || { echo "bench.sh: $program is missing; build it first (cmake --build build)" >&2; exit 2; }
done

enter_work

make_dense_page
# The same page in colour, dark blue text on cream: 24 bits in 3 planes, and
# 8 bits in 1 plane with the 256-colour palette.
pnmdepth 255 dense.pbm 2>/dev/null | pgmtoppm 'rgb:20/20/80-rgb:ff/f0/c0' >dense.ppm
ppmtopcx -24bit dense.ppm >dense24.pcx 2>/dev/null
ppmtopcx -8bit dense.ppm >dense8.pcx 2>/dev/null
# The 1-bit page with its palette entries swapped and its bits inverted, as
# ImageMagick writes it: a white-first palette is not trusted, so the page
# is decided by its bits (counted in a pass of their own); mostly clear, a
# set bit is black and is copied as it is.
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
make_dcx dense.pcx dense.dcx 63
make_dcx dense.pcx dense200.dcx 200
make_dcx alt.pcx alt.dcx 10
for i in $(seq -w 1 63); do cp dense.pcx "p$i.pcx"; done
for i in $(seq -w 1 10); do cp alt.pcx "a$i.pcx"; done
# A small fax page (1728 x 200, a line of text), as 200 files of their own
# and as a DCX of 1023 pages.
echo "small fax page" | pbmtext -builtin fixed | pnmpad -white -width 1728 -height 200 >small.pbm
ppmtopcx small.pbm >small.pcx 2>/dev/null
make_dcx small.pcx small.dcx 1023
mkdir batch
for i in $(seq -w 1 200); do cp small.pcx "batch/s$i.pcx"; done
# A folder of 50,000 other files.
mkdir crowded
(cd crowded && seq -f "file%05g.dat" 1 50000 | xargs touch)

# The TRN bytes the floor writes, from a conversion done beforehand, each
# checked against the image it was made from (a page of n + 1 PCX lines
# gives n TRN lines, each 2560 pixels wide, white past the page's own).
failures=()
fail() { failures+=("$1"); echo "WRONG OUTPUT: $1" >&2; }
mkdir ref
"$tarnconv" dense.pcx ref/dense >/dev/null 2>&1 || fail "tarnconv dense.pcx failed"
"$tarnconv" alt.pcx ref/alt >/dev/null 2>&1 || fail "tarnconv alt.pcx failed"
"$tarnconv" small.pcx ref/small >/dev/null 2>&1 || fail "tarnconv small.pcx failed"
for page in dense:3299 alt:3299 small:199; do
  name=${page%%:*} lines=${page#*:}
  "$trn2pbm" "ref/${name^^}.TRN" 2>/dev/null | pnmtopnm >"ref/$name.pbm" 2>/dev/null || true
  width=$(pamfile "$name.pbm" | sed -n 's/.* \([0-9]*\) by .*/\1/p')
  pamcut -height "$lines" "$name.pbm" | pnmpad -white -right $((2560 - width)) | pnmtopnm | cmp -s - "ref/$name.pbm" ||
    fail "ref/${name^^}.TRN is not the image of $name.pbm"
done
# Each of the files PREFIX01.TRN ... in a folder, COUNT of them, must hold
# the bytes of REF; nothing else of that prefix may be there.
expect_pages() {
  local dir=$1 prefix=$2 count=$3 ref=$4 found
  found=$(find "$dir" -maxdepth 1 -name "$prefix*.TRN" | wc -l)
  [ "$found" = "$count" ] || { fail "$dir: $found files $prefix*.TRN, not $count"; return 0; }
  for ((i = 1; i <= count; i++)); do
    cmp -s "$dir/$(printf '%s%02d.TRN' "$prefix" "$i")" "$ref" || { fail "$dir/$(printf '%s%02d' "$prefix" "$i").TRN differs from $ref"; return 0; }
  done
}

# wall microseconds of a command, median of $runs runs; each run starts in
# an empty folder o/, as a first conversion does, or with over=1 in o/ as
# the run before left it, so that each TRN file replaces one of the same
# name. The last run's files stay in o/ to be checked.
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
# As wall, the median of (user + system) / wall, in hundredths.
busy() {
  for ((r = 0; r < runs; r++)); do
    rm -rf o && mkdir o
    /usr/bin/time -f '%e %U %S' -o time.out "$@" >/dev/null 2>&1
    awk '{ printf "%d\n", ($1 > 0 ? 100 * ($2 + $3) / $1 : 0) }' time.out
  done | median
}
pcxtoppm_63() { for f in p??.pcx; do pcxtoppm "$f" >/dev/null; done; }
pcxtoppm_10() { for f in a??.pcx; do pcxtoppm "$f" >/dev/null; done; }
# One run of a tarnconv for each of the 200 small faxes.
batch_of_200() { for f in batch/s*.pcx; do "$1" "$f" "o/$(basename "$f" .pcx)" >/dev/null 2>&1; done; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
# The processors this script may run on; the programs run on the first two
# (the smallest machine the converter runs on) and, for the seven-core
# figure, on the first seven.
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
[ ${#cpus[@]} -ge 2 ] || { echo "bench.sh: needs at least two processors to run on" >&2; exit 2; }
join_cpus() { local IFS=,; echo "$*"; }
one=(taskset -c "${cpus[0]}")
two=(taskset -c "$(join_cpus "${cpus[@]:0:2}")")
seven=()
[ ${#cpus[@]} -ge 7 ] && seven=(taskset -c "$(join_cpus "${cpus[@]:0:7}")")

printf 'dense page: %s bytes of PCX; 63-page DCX: %s bytes; 24-bit page: %s; 8-bit page: %s\n' \
  "$(stat -c %s dense.pcx)" "$(stat -c %s dense.dcx)" "$(stat -c %s dense24.pcx)" "$(stat -c %s dense8.pcx)"
printf 'processors: %s, of them %s to run on; the programs run on %s unless a row says otherwise\n\n' \
  "$(nproc --all)" "${#cpus[@]}" "${two[*]}"
t_page=$(wall "${two[@]}" "$tarnconv" dense.pcx o/out)
t_over=$(over=1 wall "${two[@]}" "$tarnconv" dense.dcx o/out)
expect_pages o OUT 63 ref/DENSE.TRN
t_24=$(wall "${two[@]}" "$tarnconv" dense24.pcx o/out)
cmp -s o/OUT.TRN ref/DENSE.TRN || fail "dense24.pcx does not give the dense page's TRN bytes"
t_8=$(wall "${two[@]}" "$tarnconv" dense8.pcx o/out)
cmp -s o/OUT.TRN ref/DENSE.TRN || fail "dense8.pcx does not give the dense page's TRN bytes"
t_white=$(wall "${two[@]}" "$tarnconv" white_first.pcx o/out)
cmp -s o/OUT.TRN ref/DENSE.TRN || fail "white_first.pcx does not give the dense page's TRN bytes"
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
f_white=$(wall "${two[@]}" "$io_floor" white_first.pcx ref/DENSE.TRN 1 o/OUT)
f_200=$(wall "${two[@]}" "$io_floor" dense200.dcx ref/DENSE.TRN 200 o/OUT)
row='%-34s %10s %10s %10s %14s %12s\n'
printf "$row" "wall time (us, median)" tarnconv pcxtoppm floor "tarn/pcxtoppm" "tarn/floor"
printf "$row" "dense page" "$t_page" "$p_page" "$f_page" "$(ratio "$t_page" "$p_page")" "$(ratio "$t_page" "$f_page")"
printf "$row" "dense page, by its bits" "$t_white" "-" "$f_white" "-" "$(ratio "$t_white" "$f_white")"
for on in one two all; do
  case $on in
    one) pin=("${one[@]}") label="one core (one thread)" ;;
    two) pin=("${two[@]}") label="two cores" ;;
    all) pin=() label="all ${#cpus[@]} processors (at most 8 threads)" ;;
  esac
  t_dcx=$(wall "${pin[@]}" "$tarnconv" dense.dcx o/out)
  expect_pages o OUT 63 ref/DENSE.TRN
  t_alt=$(wall "${pin[@]}" "$tarnconv" alt.dcx o/out)
  expect_pages o OUT 10 ref/ALT.TRN
  printf "$row" "63 dense pages, $on" "$t_dcx" "$p_63" "$f_63" "$(ratio "$t_dcx" "$p_63")" "$(ratio "$t_dcx" "$f_63")"
  printf "$row" "10 alternating pages, $on" "$t_alt" "$p_10" "$f_10" "$(ratio "$t_alt" "$p_10")" "$(ratio "$t_alt" "$f_10")"
  [ "$on" = two ] && goal_dcx=$t_dcx goal_alt=$t_alt
  echo "  ($on: $label)"
done
printf "$row" "63 dense pages over their files" "$t_over" "$p_63" "$f_63" "$(ratio "$t_over" "$p_63")" "$(ratio "$t_over" "$f_63")"
printf "$row" "24-bit page" "$t_24" "$p_24" "$f_24" "$(ratio "$t_24" "$p_24")" "$(ratio "$t_24" "$f_24")"
printf "$row" "8-bit page" "$t_8" "$p_8" "$f_8" "$(ratio "$t_8" "$p_8")" "$(ratio "$t_8" "$f_8")"
t_200=$(wall "${two[@]}" "$tarnconv" dense200.dcx o/out)
expect_pages o OUT 200 ref/DENSE.TRN
printf "$row" "200 dense pages" "$t_200" "-" "$f_200" "-" "$(ratio "$t_200" "$f_200")"
echo "(pcxtoppm runs once per page; the floor reads each input and writes its TRN files on as many threads as tarnconv)"

busy_two=$(busy "${two[@]}" "$tarnconv" dense200.dcx o/out)
busy_seven=-
if [ ${#seven[@]} -gt 0 ]; then
  busy_seven=$(busy "${seven[@]}" "$tarnconv" dense200.dcx o/out)
  expect_pages o OUT 200 ref/DENSE.TRN
  busy_seven=$(awk -v b="$busy_seven" 'BEGIN { printf "%.2f", b / 100 }')
fi
printf '200 dense pages, cores busy ((user + system) / wall): %s of 2, %s of 7\n' \
  "$(awk -v b="$busy_two" 'BEGIN { printf "%.2f", b / 100 }')" "$busy_seven"

# 1023 pages into an empty folder and into one of 50,000 other files, in
# pairs.
no_pages() { find "${1#into_}" -maxdepth 1 -name 'OUT*.TRN' -delete; }  # of into_FOLDER
into_empty() { "${two[@]}" "$tarnconv" small.dcx empty/out; }
into_crowded() { "${two[@]}" "$tarnconv" small.dcx crowded/out; }
mkdir empty
read -r t_crowded t_empty r_crowded < <(paired no_pages into_crowded into_empty)
expect_pages empty OUT 1023 ref/SMALL.TRN
expect_pages crowded OUT 1023 ref/SMALL.TRN
printf '1023 pages (us, median of %s pairs): %s into an empty folder, %s into one of 50,000 files\n' \
  "$runs" "$t_empty" "$t_crowded"

# A batch of 200 small faxes, one run each, in pairs with the reference's.
fresh_o() { rm -rf o && mkdir o; }
batch_with() { "${two[@]}" bash -c "$(declare -f batch_of_200); batch_of_200 $1"; }
batch_tarnconv() { batch_with "$tarnconv"; }
batch_reference() { batch_with "$reference"; }
t_batch_ref=- r_batch=-
if [ -n "$reference" ]; then
  read -r t_batch t_batch_ref r_batch < <(paired fresh_o batch_tarnconv batch_reference)
  fresh_o && batch_tarnconv  # the files to check
else
  t_batch=$(wall batch_tarnconv)
fi
for f in batch/s*.pcx; do
  g=$(basename "$f" .pcx)
  cmp -s "o/${g^^}.TRN" ref/SMALL.TRN || { fail "batch: o/${g^^}.TRN differs from ref/SMALL.TRN"; break; }
done
printf 'a batch of 200 small faxes, one run each (us, median): %s; with %s: %s\n' "$t_batch" "${reference:-BENCH_REFERENCE (not set)}" "$t_batch_ref"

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
cmp -s o/OUT.TRN ref/DENSE.TRN || fail "white_first.pcx does not give the dense page's TRN bytes"
i_24=$(instr "$tarnconv" dense24.pcx o/out)
i_24_ref=$(instr pcxtoppm dense24.pcx)
i_8=$(instr "$tarnconv" dense8.pcx o/out)
i_8_ref=$(instr pcxtoppm dense8.pcx)
i_small=$(instr "$tarnconv" small.pcx o/out)
printf '%-28s %14s %14s %14s\n' "dense page, by its bits" "$i_white" "-" "-"
printf '%-28s %14s %14s %14s\n' "  (by bits / by palette)" "$(ratio "$i_white" "$i_page")" "-" "-"
printf '%-28s %14s %14s %14s\n' "24-bit page" "$i_24" "$i_24_ref" "$(ratio "$i_24" "$i_24_ref")"
printf '%-28s %14s %14s %14s\n' "8-bit page" "$i_8" "$i_8_ref" "$(ratio "$i_8" "$i_8_ref")"
# The colour pages dithered (--dither): the two hold the same two colours,
# so they give the same lines.
i_24_dither=$(instr "$tarnconv" --dither dense24.pcx o/d24)
i_8_dither=$(instr "$tarnconv" --dither dense8.pcx o/d8)
cmp -s o/D8.TRN o/D24.TRN || fail "dense8.pcx and dense24.pcx dithered differ"
printf '%-28s %14s %14s %14s\n' "24-bit page, --dither" "$i_24_dither" "-" "-"
printf '%-28s %14s %14s %14s\n' "  (dithered / thresholded)" "$(ratio "$i_24_dither" "$i_24")" "-" "-"
printf '%-28s %14s %14s %14s\n' "8-bit page, --dither" "$i_8_dither" "-" "-"
printf '%-28s %14s %14s %14s\n' "  (dithered / thresholded)" "$(ratio "$i_8_dither" "$i_8")" "-" "-"
printf '%-28s %14s %14s %14s\n' "small fax page" "$i_small" "-" "-"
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

# The goals, each with its figure, its limit and whether it was met; a
# figure of "-" was not measured here.
met=0 missed=0
goal() {
  local text=$1 figure=$2 op=$3 limit=$4 verdict
  if [ "$figure" = - ]; then
    verdict="not measured"
  elif awk -v f="$figure" -v l="$limit" -v op="$op" 'BEGIN { exit !(op == "max" ? f <= l : f >= l) }'; then
    verdict=met met=$((met + 1))
  else
    verdict="NOT MET" missed=$((missed + 1))
  fi
  printf '  %-50s %12s  %-17s %s\n' "$text" "$figure" "($([ "$op" = max ] && echo "at most" || echo "at least") $limit)" "$verdict"
}
millions() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1e6 }'; }
echo
echo "goals (on two cores unless a line says otherwise):"
goal "24-bit page: instructions (millions)" "$(millions "$i_24")" max 60
goal "24-bit page: tarnconv / floor" "$(ratio "$t_24" "$f_24")" max 3
goal "8-bit page: instructions (millions)" "$(millions "$i_8")" max 25
goal "8-bit page: tarnconv / floor" "$(ratio "$t_8" "$f_8")" max 2
goal "8-bit page: --dither / threshold instructions" "$(ratio "$i_8_dither" "$i_8")" max 2.5
goal "200 dense pages: tarnconv / floor" "$(ratio "$t_200" "$f_200")" max 2.5
goal "200 dense pages on 7 cores: cores busy" "$busy_seven" min 5.5
goal "1023 pages: 50,000 files / empty folder" "$r_crowded" max 1.2
goal "batch of 200 small faxes: tarnconv / reference" \
  "$r_batch" max 0.9
goal "dense page instructions / pcxtoppm" "$(ratio "$i_page" "$i_ref")" max 0.05
goal "63 pages: pcxtoppm / tarnconv" "$(ratio "$p_63" "$goal_dcx")" min 15
goal "63 pages: tarnconv / floor" "$(ratio "$goal_dcx" "$f_63")" max 2.5
goal "worst case: pcxtoppm / tarnconv" "$(ratio "$p_10" "$goal_alt")" min 5
goal "worst case: tarnconv / floor" "$(ratio "$goal_alt" "$f_10")" max 1.5
goal "peak memory, 63 pages / (1.1 x page + 1 MB)" \
  "$(awk -v m="$m_two" -v p="$m_page" 'BEGIN { printf "%.3f", m / (1.1 * p + 1024) }')" max 1
echo "  pages in hand: at most 4 a thread (8 on two cores, 28 on seven), each one done waiting as its TRN file (712 KB for the dense page)"
echo "$met goals met, $missed not met"

if [ ${#failures[@]} -gt 0 ]; then
  printf '\n%s converted file(s) not what they must be:\n' "${#failures[@]}" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "every converted file checked: as it must be"
