#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tarnconv-tree on an archive of dense pages: files and pages a second for
# -j 1, -j 2 and every processor, each with one tarnconv thread a job and
# with tarnconv's own choice (its processors, at most 8: a DCX file's pages
# side by side).
#
#   bench/tree_bench.sh BUILD_DIR [PCX_FILES DCX_FILES]
#
# The archive: PCX_FILES dense pages (2560 x 3300, 120 lines of text, written
# by netpbm's ppmtopcx) and DCX_FILES DCX files of 8 such pages (written by
# ImageMagick). Where the built tarnconv does not take "-q - OUTPUT" yet, the
# test's stand-in runs it as "tarnconv /dev/stdin OUTPUT"; it picks its
# threads itself, so one thread a job is had by running each job on one
# processor of its own (taskset), as --threads=1 would.
set -euo pipefail
build=$(cd "${1:?usage: tree_bench.sh BUILD_DIR [PCX_FILES DCX_FILES]}" && pwd)
pcx_files=${2:-100} dcx_files=${3:-30}
project=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$project/bench/common.sh"
enter_work
make_dense_page
convert dense.pbm dense.pbm dense.pbm dense.pbm dense.pbm dense.pbm dense.pbm dense.pbm DCX:dense.dcx
mkdir -p archive/pcx archive/dcx
for ((i = 0; i < pcx_files; i++)); do cp dense.pcx "archive/pcx/page$i.pcx"; done
for ((i = 0; i < dcx_files; i++)); do cp dense.dcx "archive/dcx/fax$i.dcx"; done
pages=$((pcx_files + 8 * dcx_files)) files=$((pcx_files + dcx_files))

mkdir bin
if (cd "$work" && "$build/tarnconv" -q --version >/dev/null 2>&1); then
  ln -s "$build/tarnconv" bin/tarnconv
  kind="the built tarnconv"
else
  export TARNCONV_REAL=$build/tarnconv
  cat >bin/tarnconv <<EOF
#!/bin/sh
# One thread a job: the job on one processor of its own.
case "\$*" in
  *--threads=1*) [ -n "\${PARALLEL_JOBSLOT:-}" ] &&
    exec taskset -c \$(( (PARALLEL_JOBSLOT - 1) % $(nproc) )) "$project/tests/tree/tarnconv-standin" "\$@" ;;
esac
exec "$project/tests/tree/tarnconv-standin" "\$@"
EOF
  chmod +x bin/tarnconv
  kind="the stand-in over the built tarnconv"
fi
export PATH=$work/bin:$PATH

echo "tarnconv-tree, $files files ($pages dense pages), $kind, $(nproc) processors"
echo
echo "| jobs | threads a job | seconds | files a second | pages a second |"
echo "|---|---|---|---|---|"
for jobs in 1 2 "$(nproc)"; do
  for threads in 1 own; do
    rm -rf out
    start=$EPOCHREALTIME
    if [ "$threads" = own ]; then
      "$build/tarnconv-tree" -j "$jobs" archive out
    else
      "$build/tarnconv-tree" -j "$jobs" --threads=$threads archive out
    fi
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" -v f="$files" -v p="$pages" -v j="$jobs" -v t="$threads" \
      'BEGIN { d = e - s; printf "| -j %s | %s | %.2f | %.1f | %.1f |\n", j, t, d, f / d, p / d }'
  done
done
