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
