# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the benchmark scripts: their work folder and the page they
# measure on.

# enter_work: a fresh folder $work, made the current one and removed when
# the script exits.
enter_work() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work" || exit
}

# make_dense_page: dense.pbm and dense.pcx (written by ppmtopcx) in the
# current folder, a page of 120 lines of text, 2560 x 3300.
make_dense_page() {
  local words=(tarn image page scan fax line run pixel white black header offset block buffer) l w line
  for ((l = 0; l < 120; l++)); do
    line=""
    for ((w = 0; ${#line} < 175; w++)); do line+="${words[$(((l * 7 + w * 3) % ${#words[@]}))]} "; done
    echo "$line"
  done | pbmtext -builtin fixed | pnmenlarge 2 | pnmpad -white -width 2560 -height 3300 >dense.pbm
  ppmtopcx dense.pbm >dense.pcx 2>/dev/null
}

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

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# The wall microseconds of one run of a command, its output dropped.
time_one() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}
# Two commands (functions) in turn, $runs pairs, `prepare NAME` before each,
# the first of a pair taken in turns: "median of a, median of b, median of
# the pairs' a / b". A load that comes and goes on a shared machine falls on
# both sides of most pairs, where medians of separate series take it whole.
paired() {
  local prepare=$1 a=$2 b=$3 r ta tb
  for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then
      $prepare "$a"; ta=$(time_one "$a"); $prepare "$b"; tb=$(time_one "$b")
    else
      $prepare "$b"; tb=$(time_one "$b"); $prepare "$a"; ta=$(time_one "$a")
    fi
    echo "$ta $tb"
  done | python3 -c '
import statistics, sys
pairs = [tuple(map(int, line.split())) for line in sys.stdin]
print(round(statistics.median(a for a, _ in pairs)), round(statistics.median(b for _, b in pairs)),
      "%.3f" % statistics.median(a / b for a, b in pairs))'
}
