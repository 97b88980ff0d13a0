#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang and runs them side by side, each
# for SECONDS (default 120), on seed corpora made from the committed
# fixtures. Fails on any finding; the input that caused it is left in
# fuzz/findings/ to be replayed and kept as a named regression file.
# usage: fuzz/run_fuzzers.sh [SECONDS | --build-only]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
build=build-fuzz
CXX=clang++ cmake -S . -B "$build" -DFUZZ=ON -DSANITIZE=address,undefined >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_convert fuzz_trn tarnconv
[ "$seconds" != --build-only ] || exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/convert" "$work/trn" fuzz/findings
cp tests/fixtures/*.pcx tests/fixtures/*.dcx tests/fixtures/layouts/*.pcx tests/fixtures/layouts/*.dcx "$work/convert/"
cp -r fuzz/regressions/convert/. "$work/convert/"
for f in tests/fixtures/*.pcx; do  # TRN seeds: the fixtures converted
  (cd "$work/trn" && "$OLDPWD/$build/tarnconv" "$OLDPWD/$f" "$(basename "$f" .pcx)" >/dev/null 2>&1)
done
cp -r fuzz/regressions/trn/. "$work/trn/"

# The two targets run side by side, each for the whole time. Each report is
# shown after both end: its last lines, or all of it after a finding.
declare -A pid
for target in convert trn; do
  echo "fuzzing $target for ${seconds}s"
  "$build/fuzz/fuzz_$target" "$work/$target" -max_total_time="$seconds" -max_len=70000 -timeout=10 \
    -rss_limit_mb=2048 -close_fd_mask=3 -artifact_prefix="$PWD/fuzz/findings/$target-" -print_final_stats=1 \
    >"$work/$target.log" 2>&1 &
  pid[$target]=$!
done
failed=0
for target in convert trn; do
  echo "--- $target"
  if wait "${pid[$target]}"; then
    tail -n 12 "$work/$target.log"
  else
    cat "$work/$target.log"
    failed=1
  fi
done
exit "$failed"
