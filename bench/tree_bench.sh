#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tarnconv-tree beside the plainest way to convert the same archive: each
# file converted by a tarnconv of its own, N at a time, its TRN file beside
# it (xargs -0 -P N -n 1 tarnconv -q). What tarnconv-tree adds to that is
# GNU parallel's start, its jobs' starts, the manifest and the renames.
#
#   bench/tree_bench.sh BUILD_DIR [RUNS [PCX_FILES DCX_FILES]]
#
# The archive: PCX_FILES small faxes (samples/sample.pcx) and DCX_FILES DCX
# files of 8 such pages. Each figure is the median of RUNS interleaved pairs
# (bench/common.sh's paired), for -j 1 and -j all processors; then --hosts
# over two loopback ssh logins (.ci/sshd.sh's private server, where one can
# be started) beside the same run on this machine; then the peak memory of
# a job on a DCX file beside tarnconv's on it.
set -euo pipefail
build=$(cd "${1:?usage: tree_bench.sh BUILD_DIR [RUNS [PCX_FILES DCX_FILES]]}" && pwd)
runs=${2:-5} pcx_files=${3:-500} dcx_files=${4:-50}
project=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$project/bench/common.sh"
enter_work
tree=$build/tarnconv-tree tarnconv=$build/tarnconv
make_dcx "$project/samples/sample.pcx" fax8.dcx 8
mkdir -p archive/pcx archive/dcx
for ((i = 0; i < pcx_files; i++)); do cp "$project/samples/sample.pcx" "archive/pcx/fax$i.pcx"; done
for ((i = 0; i < dcx_files; i++)); do cp fax8.dcx "archive/dcx/fax$i.dcx"; done
files=$((pcx_files + dcx_files))
all=$(nproc)

fresh() { rm -rf out; find archive -name '*.TRN' -delete; }
tree_run() { "$tree" -j "$jobs" archive out; }
xargs_run() { find archive -type f -print0 | xargs -0 -P "$jobs" -n 1 "$tarnconv" -q; }
hosts_run() { "$tree" --hosts hosts archive out; }

echo "tarnconv-tree over $pcx_files small faxes and $dcx_files DCX files of 8 pages ($files files), $all processors"
echo "(wall microseconds, median of $runs interleaved pairs; the ratio is the median of the pairs' ratios)"
echo
echo "| run | tarnconv-tree | reference | reference | ratio | goal |"
echo "|---|---|---|---|---|---|"
for jobs in 1 "$all"; do
  read -r t_tree t_xargs ratio < <(paired fresh tree_run xargs_run)
  echo "| -j $jobs | $t_tree | $t_xargs | xargs -P $jobs -n 1 tarnconv -q | $ratio | at most 1.2 |"
done

sshd=$work/sshd
if "$project/.ci/sshd.sh" start "$sshd" >/dev/null 2>sshd.err; then
  trap '"$project/.ci/sshd.sh" stop "$sshd"; rm -rf "$work"' EXIT
  ln -s "$tree" "$sshd/bin/tarnconv-tree"
  half=$(((all + 1) / 2))
  printf '%s/ssh -F %s a\n%s/ssh -F %s b\n' "$half" "$sshd/ssh_config" "$half" "$sshd/ssh_config" >hosts
  jobs=$((2 * half))
  read -r t_hosts t_local ratio < <(paired fresh hosts_run tree_run)
  echo "| --hosts, 2 logins of $half jobs | $t_hosts | $t_local | tarnconv-tree -j $jobs | $ratio | at most 2 |"
else
  echo "| --hosts | - | - | no ssh server: $(head -c 100 sshd.err) | - | at most 2 |"
fi

# Peak memory (kB) of a job on one DCX file of 8 pages, beside tarnconv's on it.
peak_kb() {
  python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
}
mkdir -p jobwork memory
job_kb=$(cd jobwork && TARNCONV_TREE_WORK=$PWD peak_kb "$tree" --job=shared --seq=1 -- "$work/./fax8.dcx")
tarnconv_kb=$(cd memory && peak_kb "$tarnconv" -q "$work/fax8.dcx" out)
echo
echo "peak memory of a job on fax8.dcx: $job_kb kB; tarnconv's: $tarnconv_kb kB (goal: at most 2048 kB more)"
