#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Speed of tarnconv beside netpbm's PCX decoder and beside the I/O floor (a
# program that reads the input and writes the same TRN bytes in the same
# blocks, and does nothing else), on a dense page of text and on the worst
# case, a page of alternating pixels: wall times on one core, on two (the
# smallest machine the converter runs on) and on all, the programs of a row
# run in interleaved rounds and each ratio the median of the rounds' own;
# instruction counts (callgrind; where the processor has AVX-512, which
# valgrind cannot run, the dithered pages also as the processor runs them,
# their kernels' calls single-stepped), peak memory; 63 pages both into an
# empty folder and over the TRN files of a run before; the dense page in colour as
# a 24-bit page and as an 8-bit page with its 256-colour palette (each also
# dithered, --dither, beside the threshold), and as a
# 1-bit page whose palette lists white first and whose bits agree with it
# (written once, beside the dense page); the dense page as GraphicsMagick
# stores it uncompressed, in 1 bit and in 24; a photo-like grey page of 161
# levels; 1023 small pages into a folder of 50,000 files beside that
# folder's own floor; 1023 dense pages on 1, 2, 4, 8 and all processors.
# Then the goals, each beside its figure and whether it was met, and what
# must stay: a batch of 200 small faxes of one run each beside
# BENCH_REFERENCE, another tarnconv, and every page's TRN bytes beside those
# of BENCH_BEFORE, the build before a change, when these are set.
# usage: bench/bench.sh [path/to/tarnconv] [runs] [path/to/io_floor]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tarnconv=$(realpath -m "${1:-$here/../build/tarnconv}")
runs=${2:-7}
io_floor=$(realpath -m "${3:-$(dirname "$tarnconv")/bench/io_floor}")
trn2pbm=$(dirname "$tarnconv")/trn2pbm
kernel_instructions=$(dirname "$io_floor")/kernel_instructions
reference=${BENCH_REFERENCE:+$(realpath -m "$BENCH_REFERENCE")}
before=${BENCH_BEFORE:+$(realpath -m "$BENCH_BEFORE")}
# shellcheck source=common.sh
. "$here/common.sh"

missing=()
for tool in pbmtext:netpbm pcxtoppm:netpbm pnmtopng:netpbm gm:graphicsmagick valgrind:valgrind /usr/bin/time:time python3:python3 taskset:util-linux; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench.sh: missing tools; install them with: apt-get install $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')" >&2
  exit 2
fi
for program in "$tarnconv" "$io_floor" "$trn2pbm" "$kernel_instructions" ${reference:+"$reference"} ${before:+"$before"}; do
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
# The dense page as GraphicsMagick stores a PNG picture of it, 1 bit
# uncompressed, and its colour page asked uncompressed: 24 bits in 3 planes.
pnmtopng dense.pbm >dense.png 2>/dev/null
gm convert dense.png dense_raw.pcx
gm convert dense.ppm -compress None dense24_raw.pcx
# A photo-like grey page of 161 levels, 8 bits with a palette: a slow
# gradient across and down the page, textured in bands of noise, so that
# every line holds literal bytes among its runs; grey.pbm is its threshold
# at half brightness.
python3 - grey.pgm grey.pbm <<'PY'
import math, sys
w, h = 2560, 3300
seed, base = 12345, bytearray()
for x in range(w + 3 * h):
    seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
    noise = (seed >> 16) % 7 - 3 if math.sin(x / 97) > 0.4 else 0
    base.append(max(0, min(120, round(60 + 62 * math.sin(x / 400) + noise))))
grey = [round(level * 255 / 160) for level in range(161)]
black = bytes(49 if v < 128 else 48 for v in range(256))
with open(sys.argv[1], "wb") as pgm, open(sys.argv[2], "wb") as pbm:
    pgm.write(b"P5 %d %d 255\n" % (w, h))
    pbm.write(b"P4 %d %d\n" % (w, h))
    for y in range(h):
        lift = round(20 + 20 * math.sin(y / 420))
        row = bytes(base[3 * y:3 * y + w]).translate(bytes(grey[min(v + lift, 160)] for v in range(256)))
        pgm.write(row)
        pbm.write(int(row.translate(black), 2).to_bytes(w // 8, "big"))
PY
ppmtopcx -8bit grey.pgm >grey.pcx 2>/dev/null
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
# 1023 dense pages, for the scaling over threads.
make_dcx dense.pcx dense1023.dcx 1023

# The TRN bytes the floor writes, from a conversion done beforehand, each
# checked against the image it was made from (a page of n + 1 PCX lines
# gives n TRN lines, each 2560 pixels wide, white past the page's own).
failures=()
fail() { failures+=("$1"); echo "WRONG OUTPUT: $1" >&2; }
# The pages GraphicsMagick wrote must be what they are measured as: PCX
# without compression (the header's encoding byte 0), 1 bit in 1 plane and
# 8 bits in 3.
pcx_layout() { python3 -c 'import sys; h = open(sys.argv[1], "rb").read(128); print(h[2], h[3], h[65])' "$1"; }
[ "$(pcx_layout dense_raw.pcx)" = "0 1 1" ] || fail "dense_raw.pcx is not an uncompressed 1-bit page: $(pcx_layout dense_raw.pcx)"
[ "$(pcx_layout dense24_raw.pcx)" = "0 8 3" ] || fail "dense24_raw.pcx is not an uncompressed 24-bit page: $(pcx_layout dense24_raw.pcx)"
[ "$(pcx_layout grey.pcx)" = "1 8 1" ] || fail "grey.pcx is not an 8-bit page: $(pcx_layout grey.pcx)"
mkdir ref
for name in dense alt small grey; do
  "$tarnconv" "$name.pcx" "ref/$name" >/dev/null 2>&1 || fail "tarnconv $name.pcx failed"
done
for page in dense:3299 alt:3299 small:199 grey:3299; do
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

# wall microseconds of a command, median of $runs runs, each in an empty
# folder o/.
wall() {
  for ((r = 0; r < runs; r++)); do
    rm -rf o && mkdir o
    time_one "$@"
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
# One run of a tarnconv for each of the 200 small faxes.
batch_of_200() { for f in batch/s*.pcx; do "$1" "$f" "o/$(basename "$f" .pcx)" >/dev/null 2>&1; done; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
# The processors this script may run on; the programs run on the first two
# (the smallest machine the converter runs on) and, for the seven-core
# figure, on the first seven.
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
[ ${#cpus[@]} -ge 2 ] || { echo "bench.sh: needs at least two processors to run on" >&2; exit 2; }
join_cpus() { local IFS=,; echo "$*"; }
first() { echo taskset -c "$(join_cpus "${cpus[@]:0:$1}")"; }
read -ra one < <(first 1)
read -ra two < <(first 2)
seven=()
[ ${#cpus[@]} -ge 7 ] && read -ra seven < <(first 7)

# A row of the wall-time table: on the processors of $pin, tarnconv
# converting $input into o/, pcxtoppm reading each of $pcx_files (none: no
# pcxtoppm column) and the floor writing $count copies of $trn into f/, in
# rounds (bench/common.sh's paired). `prepare` empties the folder of the
# program about to run, so that o/ keeps tarnconv's last files; with
# keep_files=1 each run writes over the files of the run before.
t_run() { "${pin[@]}" "$tarnconv" "$input" o/out; }
p_run() { "${pin[@]}" bash -c 'for f; do pcxtoppm "$f"; done' pcxtoppm "${pcx_files[@]}"; }
f_run() { "${pin[@]}" "$io_floor" "$input" "$trn" "$count" f/OUT; }
prepare() {
  [ "${keep_files:-0}" = 1 ] && return
  case $1 in
    t_run) rm -rf o && mkdir o ;;
    f_run) rm -rf f && mkdir f ;;
  esac
}
row='%-34s %10s %10s %10s %14s %12s\n'
# row LABEL: prints the row; its figures stay in t p f rp rf.
table_row() {
  if [ ${#pcx_files[@]} -gt 0 ]; then
    read -r t p f rp rf < <(paired prepare t_run p_run f_run)
  else
    read -r t f rf < <(paired prepare t_run f_run)
    p=- rp=-
  fi
  printf "$row" "$1" "$t" "$p" "$f" "$rp" "$rf"
}

printf 'dense page: %s bytes of PCX; 63-page DCX: %s bytes; 24-bit page: %s; 8-bit page: %s\n' \
  "$(stat -c %s dense.pcx)" "$(stat -c %s dense.dcx)" "$(stat -c %s dense24.pcx)" "$(stat -c %s dense8.pcx)"
printf 'uncompressed 1-bit page: %s bytes; uncompressed 24-bit page: %s; grey page of 161 levels: %s\n' \
  "$(stat -c %s dense_raw.pcx)" "$(stat -c %s dense24_raw.pcx)" "$(stat -c %s grey.pcx)"
printf 'processors: %s, of them %s to run on; the programs run on %s unless a row says otherwise\n\n' \
  "$(nproc --all)" "${#cpus[@]}" "${two[*]}"
printf "$row" "wall time (us, median of $runs)" tarnconv pcxtoppm floor "tarn/pcxtoppm" "tarn/floor"
declare -A to_floor
pin=("${two[@]}") count=1 trn=ref/DENSE.TRN
for page in dense:"dense page" white_first:"dense page, by its bits" dense24:"24-bit page" dense8:"8-bit page" \
  dense24_raw:"24-bit page, uncompressed" dense_raw:"1-bit page, uncompressed" grey:"grey page, 161 levels"; do
  name=${page%%:*} input=${page%%:*}.pcx
  # pcxtoppm reads no uncompressed page, and a white-first page is the
  # dense page to it.
  pcx_files=("$input")
  case $name in white_first | *_raw) pcx_files=() ;; esac
  [ "$name" = grey ] && trn=ref/GREY.TRN
  table_row "${page#*:}"
  cmp -s o/OUT.TRN "$trn" || fail "$input does not give $trn's bytes"
  to_floor[$name]=$rf
done
for on in one two all; do
  case $on in
    one) pin=("${one[@]}") label="one core (one thread)" ;;
    two) pin=("${two[@]}") label="two cores" ;;
    all) pin=() label="all ${#cpus[@]} processors (as many threads)" ;;
  esac
  input=dense.dcx count=63 trn=ref/DENSE.TRN pcx_files=(p??.pcx)
  table_row "63 dense pages, $on"
  expect_pages o OUT 63 ref/DENSE.TRN
  [ "$on" = two ] && rp_63=$rp rf_63=$rf
  input=alt.dcx count=10 trn=ref/ALT.TRN pcx_files=(a??.pcx)
  table_row "10 alternating pages, $on"
  expect_pages o OUT 10 ref/ALT.TRN
  [ "$on" = two ] && rp_alt=$rp rf_alt=$rf
  echo "  ($on: $label)"
done
pin=("${two[@]}") input=dense.dcx count=63 trn=ref/DENSE.TRN pcx_files=()
rm -rf o f && mkdir o f && t_run >/dev/null 2>&1 && f_run
keep_files=1 table_row "63 dense pages over their files"
expect_pages o OUT 63 ref/DENSE.TRN
input=dense200.dcx count=200
table_row "200 dense pages"
expect_pages o OUT 200 ref/DENSE.TRN
rf_200=$rf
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

# 1023 small pages into a folder of 50,000 files, beside that folder's own
# floor: the floor reads the folder once and creates and renames each file.
no_pages() { find crowded -maxdepth 1 -name 'OUT*.TRN' -delete; }
into_crowded() { "${two[@]}" "$tarnconv" small.dcx crowded/out; }
floor_crowded() { "${two[@]}" "$io_floor" --folder small.dcx ref/SMALL.TRN 1023 crowded/OUT; }
read -r t_crowded f_crowded r_crowded < <(paired no_pages into_crowded floor_crowded)
no_pages && into_crowded >/dev/null 2>&1
expect_pages crowded OUT 1023 ref/SMALL.TRN
printf '1023 small pages into a folder of 50,000 files (us, median of %s pairs): tarnconv %s, its floor %s: %s times\n' \
  "$runs" "$t_crowded" "$f_crowded" "$r_crowded"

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

# 1023 dense pages on 1, 2, 4, 8 and all processors, as many threads as
# processors (--threads=N, at most 64), in rounds as paired takes them:
# pages a second and processors busy ((user + system) / wall).
threads=()
for n in 1 2 4 8; do [ "$n" -lt ${#cpus[@]} ] && threads+=("$n"); done
threads+=("$((${#cpus[@]} < 64 ? ${#cpus[@]} : 64))")
for ((r = 0; r < runs; r++)); do
  round=()
  for ((i = 0; i < ${#threads[@]}; i++)); do
    k=$(((r + i) % ${#threads[@]})) n=${threads[k]}
    rm -rf o && mkdir o
    read -ra pin < <(first "$n")
    t0=$(date +%s%N)
    /usr/bin/time -f '%U %S' -o time.out "${pin[@]}" "$tarnconv" --threads="$n" dense1023.dcx o/out >/dev/null 2>&1
    t1=$(date +%s%N)
    round[k]="$(((t1 - t0) / 1000)):$(awk '{ print $1 + $2 }' time.out)"
  done
  echo "${round[*]}"
done >scaling.txt
expect_pages o OUT 1023 ref/DENSE.TRN
rm -rf o
echo
python3 - scaling.txt "${threads[@]}" <<'PY'
import statistics, sys
counts = list(map(int, sys.argv[2:]))
rounds = [[tuple(map(float, c.split(":"))) for c in line.split()] for line in open(sys.argv[1])]
wall = lambda r, k: r[k][0] / 1e6
print("1023 dense pages, median of %d rounds   pages a second   processors busy   pages a second / 1 thread's" % len(rounds))
for k, n in enumerate(counts):
    speed = statistics.median(1023 / wall(r, k) for r in rounds)
    busy = statistics.median(r[k][1] / wall(r, k) for r in rounds)
    gain = statistics.median(wall(r, 0) / wall(r, k) for r in rounds)
    print("  %2d thread%s on %2d processor%s %16.0f %17.2f %29.2f" % (n, " " if n == 1 else "s", n, " " if n == 1 else "s", speed, busy, gain))
last = len(counts) - 1
busy_all = statistics.median(r[last][1] / wall(r, last) for r in rounds)
of_eight = "%.3f" % statistics.median(wall(r, counts.index(8)) / wall(r, last) for r in rounds) if 8 in counts[:-1] else "-"
open("scaling.goals", "w").write("%.2f %s\n" % (busy_all, of_eight))
PY
read -r busy_all speed_of_eight <scaling.goals

instr() {
  valgrind --tool=callgrind --callgrind-out-file=cg.out "$@" >/dev/null 2>cg.log
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' cg.log
}
# kernel_calls avx2|avx512: the instructions of a call of 16 lines, one of
# 3, one line's palette values and one line's colour values.
kernel_calls() {
  local n
  for n in "diffuse $1 16" "diffuse $1 3" "values $1 1" "rgb $1 1"; do
    # shellcheck disable=SC2086
    "$kernel_instructions" $n 2560 || return
  done | tr '\n' ' '
}
# as_run_here COMMAND...: the instructions of a dithering run of a page of
# 3299 lines (206 blocks of 16 and one of 3) with its AVX2 kernels' calls
# put back by the AVX-512 kernels' (see below); nothing if the AVX2 calls
# single-stepped do not come to what callgrind counted of them.
as_run_here() {
  local total
  total=$(instr "$@")
  python3 - cg.out "$total" "$avx2_calls" "$avx512_calls" <<'PY'
import re, sys
out, total = sys.argv[1], int(sys.argv[2])
avx2, avx512 = (list(map(int, a.split())) for a in sys.argv[3:5])
names, calls, cost = {}, {}, {}
text = open(out).read().split("\n")
for i, line in enumerate(text):
    m = re.match(r"c?fn=\((\d+)\)(?: (.*))?$", line)
    if m and m.group(2):
        names[m.group(1)] = m.group(2)
    if m and line.startswith("cfn=") and text[i + 1].startswith("calls="):
        name = names[m.group(1)].split("(")[0]
        calls[name] = calls.get(name, 0) + int(text[i + 1].split("=")[1].split()[0])
        cost[name] = cost.get(name, 0) + int(text[i + 2].split()[1])
here = total
# Calls of each kernel: 206 of 16 lines and 1 of 3; 3299 lines of values.
for name, shapes in (("diffuse_avx2", ((0, 206), (1, 1))), ("index_to_values_avx2", ((2, 3299),)),
                     ("rgb_to_values_avx2", ((3, 3299),))):
    if name not in calls:
        continue
    if calls[name] != sum(n for _, n in shapes):
        sys.exit("%s: %d calls" % (name, calls[name]))
    model = sum(n * avx2[k] for k, n in shapes)
    if abs(model - cost[name]) > cost[name] / 1000:
        sys.exit("%s: single-stepped %d, callgrind %d" % (name, model, cost[name]))
    here += sum(n * avx512[k] for k, n in shapes) - cost[name]
print(here)
PY
}
mkdir o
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
i_24_raw=$(instr "$tarnconv" dense24_raw.pcx o/out)
i_raw=$(instr "$tarnconv" dense_raw.pcx o/out)
i_grey=$(instr "$tarnconv" grey.pcx o/out)
i_grey_ref=$(instr pcxtoppm grey.pcx)
i_small=$(instr "$tarnconv" small.pcx o/out)
printf '%-28s %14s %14s %14s\n' "dense page, by its bits" "$i_white" "-" "-"
printf '%-28s %14s %14s %14s\n' "  (by bits / by palette)" "$(ratio "$i_white" "$i_page")" "-" "-"
printf '%-28s %14s %14s %14s\n' "24-bit page" "$i_24" "$i_24_ref" "$(ratio "$i_24" "$i_24_ref")"
printf '%-28s %14s %14s %14s\n' "8-bit page" "$i_8" "$i_8_ref" "$(ratio "$i_8" "$i_8_ref")"
printf '%-28s %14s %14s %14s\n' "24-bit page, uncompressed" "$i_24_raw" "-" "-"
printf '%-28s %14s %14s %14s\n' "1-bit page, uncompressed" "$i_raw" "-" "-"
printf '%-28s %14s %14s %14s\n' "grey page, 161 levels" "$i_grey" "$i_grey_ref" "$(ratio "$i_grey" "$i_grey_ref")"
# The colour pages dithered (--dither): the two hold the same two colours,
# so they give the same lines.
i_24_dither=$(instr "$tarnconv" --dither dense24.pcx o/d24)
i_8_dither=$(instr "$tarnconv" --dither dense8.pcx o/d8)
cmp -s o/D8.TRN o/D24.TRN || fail "dense8.pcx and dense24.pcx dithered differ"
printf '%-28s %14s %14s %14s\n' "24-bit page, --dither" "$i_24_dither" "-" "-"
printf '%-28s %14s %14s %14s\n' "  (dithered / thresholded)" "$(ratio "$i_24_dither" "$i_24")" "-" "-"
printf '%-28s %14s %14s %14s\n' "8-bit page, --dither" "$i_8_dither" "-" "-"
printf '%-28s %14s %14s %14s\n' "  (dithered / thresholded)" "$(ratio "$i_8_dither" "$i_8")" "-" "-"
# valgrind runs no AVX-512, so the figures above are those of the AVX2
# kernels. Where the processor has AVX-512, the dithered pages are counted
# again as it runs them: callgrind's count with each AVX2 kernel call put
# back by the AVX-512 kernel's call of the same shape, single-stepped by
# kernel_instructions; the AVX2 calls single-stepped the same way must come
# to what callgrind counted of them (within 0.1 %: the C library's own
# string functions, which a kernel calls to clear a line's end, are chosen
# for the processor valgrind shows).
i_8_dither_here=$i_8_dither i_24_dither_here=$i_24_dither dither_kernels="AVX2"
has_avx512=0
"$kernel_instructions" values avx512 1 2560 >/dev/null 2>&1 || has_avx512=$?
[ "$has_avx512" = 0 ] || [ "$has_avx512" = 3 ] ||
  fail "kernel_instructions cannot single-step its child here (status $has_avx512): the AVX-512 kernels are not counted"
if [ "$has_avx512" = 0 ]; then
  dither_kernels="AVX-512"
  avx2_calls=$(kernel_calls avx2) avx512_calls=$(kernel_calls avx512)
  i_8_dither_here=$(as_run_here "$tarnconv" --dither dense8.pcx o/d8)
  i_24_dither_here=$(as_run_here "$tarnconv" --dither dense24.pcx o/d24)
  [ -n "$i_8_dither_here" ] && [ -n "$i_24_dither_here" ] ||
    fail "the AVX2 kernels' calls single-stepped do not come to callgrind's count of them"
fi
echo "the two on this processor's kernels ($dither_kernels):"
printf '%-28s %14s %14s %14s\n' "24-bit page, --dither" "$i_24_dither_here" "-" "-"
printf '%-28s %14s %14s %14s\n' "  (dithered / thresholded)" "$(ratio "$i_24_dither_here" "$i_24")" "-" "-"
printf '%-28s %14s %14s %14s\n' "8-bit page, --dither" "$i_8_dither_here" "-" "-"
printf '%-28s %14s %14s %14s\n' "  (dithered / thresholded)" "$(ratio "$i_8_dither_here" "$i_8")" "-" "-"
printf '%-28s %14s %14s %14s\n' "small fax page" "$i_small" "-" "-"
printf '%-28s %14s %14s %14s\n' "63 pages (DCX)" "$i_dcx" "-" "-"
printf '%-28s %14s %14s %14s\n' "63 pages over their files" "$i_over" "-" "-"

# The peak of the program alone: taskset runs time, not the other way
# round, since a process's peak is kept across exec and taskset's own would
# count.
peak() { "${pin[@]}" /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
rm -rf o && mkdir o
pin=("${one[@]}")
m_page=$(peak "$tarnconv" dense.pcx o/out)
m_one=$(peak "$tarnconv" dense.dcx o/out)
pin=("${two[@]}")
m_two=$(peak "$tarnconv" dense.dcx o/out)
pin=()
m_all=$(peak "$tarnconv" dense.dcx o/out)
threads_all=$((${#cpus[@]} < 63 ? ${#cpus[@]} : 63))
printf '\n%-28s %10s %12s %12s %12s\n' "peak memory (KB)" "1 page" "63, 1 core" "63, 2 cores" "63, all"
printf '%-28s %10s %12s %12s %12s\n' "tarnconv" "$m_page" "$m_one" "$m_two" "$m_all"
printf '%-28s %10s %12s %12s %12s\n' "ratio to one page" "1" "$(ratio "$m_one" "$m_page")" "$(ratio "$m_two" "$m_page")" "$(ratio "$m_all" "$m_page")"
# The most a run of N threads may take: 1.1 times one page on one thread,
# 1 MB, and 0.25 MB a thread.
memory_share() { awk -v m="$1" -v p="$m_page" -v n="$2" 'BEGIN { printf "%.3f", m / (1.1 * p + 1024 + 256 * n) }'; }

# Every page, and the colour pages dithered, as BENCH_BEFORE converts them:
# the same TRN bytes.
differing=- compared=0
if [ -n "$before" ]; then
  differing=0
  for job in dense alt small white_first dense24 dense8 dense24_raw dense_raw grey \
    "--dither dense24" "--dither dense8" "--dither grey"; do
    read -ra args <<<"$job"
    page=${args[-1]}.pcx
    unset 'args[-1]'
    rm -rf same && mkdir same
    "$before" "${args[@]}" "$page" same/before >/dev/null 2>&1 || { echo "($before does not convert $job)"; continue; }
    "$tarnconv" "${args[@]}" "$page" same/now >/dev/null 2>&1 || true
    compared=$((compared + 1))
    cmp -s same/BEFORE.TRN same/NOW.TRN || { differing=$((differing + 1)); echo "$job: not the TRN bytes of $before" >&2; }
  done
  printf '\nTRN bytes beside %s: %s of %s conversions differ\n' "$before" "$differing" "$compared"
fi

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
  printf '  %-52s %12s  %-17s %s\n' "$text" "$figure" "($([ "$op" = max ] && echo "at most" || echo "at least") $limit)" "$verdict"
}
millions() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1e6 }'; }
inverse() { awk -v r="$1" 'BEGIN { printf "%.3f", (r > 0 ? 1 / r : 0) }'; }
echo
echo "goals (on two cores unless a line says otherwise; each ratio of wall times the median of its rounds'):"
goal "8-bit page: instructions (millions)" "$(millions "$i_8")" max 16
goal "8-bit page: tarnconv / floor" "${to_floor[dense8]}" max 1.3
goal "grey page of 161 levels: instructions (millions)" "$(millions "$i_grey")" max 26
goal "24-bit page: instructions (millions)" "$(millions "$i_24")" max 36
goal "24-bit page: tarnconv / floor" "${to_floor[dense24]}" max 1.5
goal "uncompressed 24-bit page: tarnconv / floor" "${to_floor[dense24_raw]}" max 1.3
goal "uncompressed 1-bit page: tarnconv / floor" "${to_floor[dense_raw]}" max 1.1
goal "1023 dense pages on all ${#cpus[@]} processors: busy" "$busy_all" min 12
goal "1023 dense pages: all processors / 8, pages a second" "$speed_of_eight" min 1.6
goal "200 dense pages: tarnconv / floor" "$rf_200" max 2.5
goal "dense page instructions / pcxtoppm" "$(ratio "$i_page" "$i_ref")" max 0.05
goal "batch of 200 small faxes: tarnconv / reference" "$r_batch" max 0.9
goal "worst case: pcxtoppm / tarnconv" "$(inverse "$rp_alt")" min 5
goal "peak memory, 63 pages on 2 threads / limit" "$(memory_share "$m_two" 2)" max 1
goal "peak memory, 63 pages on $threads_all threads / limit" "$(memory_share "$m_all" "$threads_all")" max 1
goal "conversions whose TRN bytes differ from before" "$differing" max 0
echo "  (memory limit: 1.1 x one page on one thread + 1 MB + 0.25 MB a thread)"
echo "earlier goals, still held:"
goal "8-bit --dither / threshold instructions, $dither_kernels" "$(ratio "$i_8_dither_here" "$i_8")" max 2.5
[ "$dither_kernels" = AVX2 ] || printf '    (on the AVX2 kernels, as valgrind runs them: %s)\n' "$(ratio "$i_8_dither" "$i_8")"
goal "200 dense pages on 7 cores: cores busy" "$busy_seven" min 5.5
goal "63 pages: pcxtoppm / tarnconv" "$(inverse "$rp_63")" min 15
goal "63 pages: tarnconv / floor" "$rf_63" max 2.5
goal "worst case: tarnconv / floor" "$rf_alt" max 1.5
echo "a figure beside its floor, with no goal (the kernel's read of the folder and its creates set it):"
printf '  %-52s %12s\n' "1023 pages into 50,000 files: tarnconv / floor" "$r_crowded"
echo "  pages in hand: at most 4 a thread, each one done waiting as its TRN file (712 KB for the dense page)"
echo "$met goals met, $missed not met"

if [ ${#failures[@]} -gt 0 ]; then
  printf '\n%s converted file(s) not what they must be:\n' "${#failures[@]}" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "every converted file checked: as it must be"
