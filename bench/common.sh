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
# Commands (functions) in rounds, $runs of them, `prepare NAME` before each
# command; round r begins with its (r mod n)-th command and goes round, so
# that each takes each place in turn (two commands alternate): "the median
# of each, then the median of the rounds' first / second, first / third,
# ...". A load that comes and goes on a shared machine falls on both sides
# of most rounds, where medians of separate series take it whole.
paired() {
  local prepare=$1 r i k
  shift
  local -a commands=("$@") t
  for ((r = 0; r < runs; r++)); do
    t=()
    for ((i = 0; i < ${#commands[@]}; i++)); do
      k=$(((r + i) % ${#commands[@]}))
      $prepare "${commands[k]}"
      t[k]=$(time_one "${commands[k]}")
    done
    echo "${t[*]}"
  done | python3 -c '
import statistics, sys
rounds = [list(map(int, line.split())) for line in sys.stdin]
medians = [str(round(statistics.median(c))) for c in zip(*rounds)]
ratios = ["%.3f" % statistics.median(r[0] / max(r[k], 1) for r in rounds) for k in range(1, len(rounds[0]))]
print(" ".join(medians + ratios))'
}
