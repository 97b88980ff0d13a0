#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests of tarnconv-tree on a tree of a few hundred small files made here.
#
#   tree_test.sh CASE TARNCONV_TREE TARNCONV SOURCE_DIR
#
# CASE: convert (one run: every good file converted as tarnconv alone
# converts it, every failure in the manifest, the refusals), resume (runs
# killed at random moments, then changed sources) or hosts (the jobs spread
# over two ssh logins, in both modes; status 77 where no ssh server can be
# started). TARNCONV is the built program, SOURCE_DIR the project.
set -uo pipefail
export LC_ALL=C

case_name=$1 tree_script=$2 real_tarnconv=$3 project=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/tree_test.XXXXXX") || exit 1
cleanup_steps=()
cleanup() {
  local step
  for step in "${cleanup_steps[@]}"; do eval "$step"; done
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The script's own temporary folder too, which a run killed by SIGKILL leaves.
mkdir "$work/tmp"
export TMPDIR=$work/tmp
failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }
die() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# ---- the tarnconv the script runs ---------------------------------------------
# The script runs "tarnconv -q [--threads=N] - PAGE". Where the built program
# does not take that command line yet, a stand-in maps it onto the built
# program's "tarnconv /dev/stdin PAGE".
bin=$work/bin
mkdir "$bin"
tarnconv_for_tree() {
  if (cd "$work" && "$real_tarnconv" -q --version >/dev/null 2>&1); then
    ln -s "$real_tarnconv" "$bin/tarnconv"
  else
    ln -s "$project/tests/tree/tarnconv-standin" "$bin/tarnconv"
    export TARNCONV_REAL=$real_tarnconv
  fi
}
tarnconv_for_tree
ln -s "$tree_script" "$bin/tarnconv-tree"
export PATH=$bin:$PATH

# ---- the tree -----------------------------------------------------------------
# inputs: every file the script must convert; bad: those it must fail on.
declare -a inputs=()
declare -A bad=()

page() { # page FILE TEXT: a small 1-bit PCX page showing TEXT, written by netpbm
  pbmtext -builtin fixed "$2" 2>/dev/null | ppmtopcx >"$1" 2>/dev/null || die "netpbm could not make $1"
}
add() { inputs+=("$1"); }

# make_tree SRC [SIZE]: SIZE files in each of the two big folders (default:
# enough for a few hundred in all).
make_tree() {
  local src=$1 size=${2:-120} i name
  mkdir -p "$src/collide" "$src/case" "$src/odd" "$src/deep/a/b/c" "$src/bulk" "$src/folder.pcx" \
    "$src/unwritable" "$src/fail"
  # Names that share their first 8 characters, which tarnconv alone would
  # convert into one TRN name.
  for i in $(seq $((size / 2))); do
    printf -v name 'scan_%04d.pcx' "$i"
    page "$src/collide/$name" "collide $i"; add "collide/$name"
  done
  for i in $(seq -w 1 $((size + size / 2))); do page "$src/bulk/p$i.pcx" "bulk page $i"; add "bulk/p$i.pcx"; done
  # One stem in every case of both extensions.
  page "$src/case/x.pcx" "lower pcx"; add case/x.pcx
  page "$src/case/x.PCX" "upper pcx"; add case/x.PCX
  page "$src/case/x.Pcx" "mixed pcx"; add case/x.Pcx
  dcx "$src/case/x.dcx" "lower dcx one" "lower dcx two"; add case/x.dcx
  dcx "$src/case/x.DCX" "upper dcx one" "upper dcx two" "upper dcx three"; add case/x.DCX
  # Names no DOS rule could carry.
  i=0
  for name in 'two words.pcx' $'new\nline.pcx' $'tab\there.pcx' 'back\slash.pcx' "quo'te\".pcx" \
    'co:lon.pcx' $'not utf8 \xff\xfe.pcx' '-dash.pcx' ' lead and trail .pcx' '$(echo no).pcx' \
    '*.pcx' '[a].pcx'; do
    i=$((i + 1))
    page "$src/odd/$name" "odd name $i"; add "odd/$name"
  done
  mkdir -p "$src/odd/sub folder"$'\n'"two"
  page "$src/odd/sub folder"$'\n'"two/in.pcx" "in an odd folder"; add "odd/sub folder"$'\n'"two/in.pcx"
  page "$src/deep/a/b/c/deep.pcx" "deep"; add deep/a/b/c/deep.pcx
  dcx "$src/deep/fax.dcx" "fax one" "fax two" "fax three" "fax four"; add deep/fax.dcx
  page "$src/top.pcx" "top"; add top.pcx
  # A folder whose name ends in .pcx is searched, not converted.
  page "$src/folder.pcx/inner.pcx" "inner"; add folder.pcx/inner.pcx
  # Not inputs: other extensions, and a link.
  echo text >"$src/notes.txt"
  cp "$src/top.pcx" "$src/top.pcx.bak"
  ln -s top.pcx "$src/link.pcx"
  # Failures: a file that is no PCX page, a layout that is not read (2 bits
  # in 2 planes), and a file whose folder under DEST cannot be written.
  printf 'no page here\n' >"$src/fail/text.pcx"; add fail/text.pcx; bad[fail/text.pcx]=1
  page "$src/fail/layout.pcx" "layout"
  printf '\x02' | dd of="$src/fail/layout.pcx" bs=1 seek=3 conv=notrunc status=none
  printf '\x02' | dd of="$src/fail/layout.pcx" bs=1 seek=65 conv=notrunc status=none
  add fail/layout.pcx; bad[fail/layout.pcx]=1
  page "$src/unwritable/u.pcx" "unwritable"; add unwritable/u.pcx; bad[unwritable/u.pcx]=1
}

# dcx FILE TEXT...: a DCX file of one page per TEXT, written by ImageMagick.
dcx() {
  local out=$1 text i=0 pages=()
  shift
  for text in "$@"; do
    i=$((i + 1))
    pbmtext -builtin fixed "$text" >"$work/dcxpage$i.pbm" 2>/dev/null || die "netpbm could not make a page"
    pages+=("$work/dcxpage$i.pbm")
  done
  convert "${pages[@]}" "DCX:$out" 2>/dev/null || die "ImageMagick could not make $out"
}

# The folder of unwritable/u.pcx cannot be written: read-only for a user, a
# file in its place for root (who may write any folder).
make_unwritable() {
  local dest=$1
  mkdir -p "$dest"
  if [ "$(id -u)" = 0 ]; then
    echo "in the way" >"$dest/unwritable"
  else
    mkdir -p "$dest/unwritable"
    chmod a-w "$dest/unwritable"
  fi
}

# expected/PATH/: what tarnconv alone makes of each good input, under the
# names the script gives (the input copied to page.pcx or page.dcx).
make_expected() {
  local src=$1 into=$2 path ext
  make_unwritable "$into"
  for path in "${inputs[@]}"; do
    [ -z "${bad[$path]:-}" ] || { [ -e "$into/${path%/*}" ] || mkdir -p "$into/${path%/*}"; continue; }
    ext=${path##*.}
    mkdir -p "$into/$path"
    cp "$src/$path" "$into/$path/page.${ext,,}"
    (cd "$into/$path" && "$real_tarnconv" "page.${ext,,}" >/dev/null 2>&1) || fail "tarnconv alone failed on $path"
    rm "$into/$path/page.${ext,,}"
  done
}

escape() {
  local text=${1//\\/\\\\}
  text=${text//$'\t'/\\t}
  escaped=${text//$'\n'/\\n}
}

# latest[escaped path]: the latest manifest line of each input.
read_latest() {
  local manifest=$1 line
  declare -gA latest=()
  while IFS= read -r line; do latest[${line%%$'\t'*}]=$line; done <"$manifest"
}

# fields: the tab-separated fields of a manifest line.
split_line() {
  local line=$1
  fields=()
  while [[ $line == *$'\t'* ]]; do fields+=("${line%%$'\t'*}"); line=${line#*$'\t'}; done
  fields+=("$line")
}

# check_tree SRC DEST EXPECTED [LEFT...]: DEST holds exactly what tarnconv
# alone made of each good input (EXPECTED), no folder of a bad one and nothing
# hidden, and every input's latest manifest line is true. LEFT: folders of
# removed sources, which stay.
check_tree() {
  local src=$1 dest=$2 expected=$3 path size mtime count names status message seconds name left
  shift 3
  local -a exclude=(-x MANIFEST.tsv -x .lock)
  for left in "$@"; do exclude+=(-x "$left"); done
  local differences
  differences=$(diff -r "${exclude[@]}" "$expected" "$dest" 2>&1 | head -c 2000)
  [ -z "$differences" ] || fail "DEST is not what tarnconv alone makes: $differences"
  local -A now=() held=()
  while IFS= read -r -d '' path && IFS= read -r -d '' size; do now[$path]=$size; done \
    < <(find "$src" -type f -printf '%P\0%s\t%T@\0')
  while IFS= read -r -d '' path && IFS= read -r -d '' size; do held[$path]=$size; done \
    < <(find "$dest" -type f -name '*.TRN' -printf '%P\0%s\0')
  read_latest "$dest/MANIFEST.tsv"
  for path in "${inputs[@]}"; do
    escape "$path"
    [ -n "${latest[$escaped]:-}" ] || { fail "no manifest line for $escaped"; continue; }
    split_line "${latest[$escaped]}"
    [ ${#fields[@]} = 8 ] || { fail "$escaped: ${#fields[@]} fields: ${latest[$escaped]}"; continue; }
    size=${fields[1]} mtime=${fields[2]} count=${fields[3]} names=${fields[4]} status=${fields[5]}
    message=${fields[6]} seconds=${fields[7]}
    [ "$size"$'\t'"$mtime" = "${now[$path]}" ] || fail "$escaped: manifest size and time $size $mtime"
    [[ $seconds =~ ^[0-9]+\.[0-9]{6}$ ]] || fail "$escaped: seconds '$seconds'"
    if [ -n "${bad[$path]:-}" ]; then
      [ "$status" != 0 ] && [ -n "$message" ] || fail "$escaped: failure not in the manifest: $message"
      [ "$count" = 0 ] && [ -z "$names" ] || fail "$escaped: a failure with TRN files: $names"
      continue
    fi
    [ "$status" = 0 ] && [ -z "$message" ] || { fail "$escaped: status $status: $message"; continue; }
    local listed=0
    for name in $names; do
      listed=$((listed + 1))
      [ "${held[$path/${name%=*}]:-}" = "${name##*=}" ] || fail "$escaped: $name"
    done
    [ "$count" = "$listed" ] && [ "$count" -gt 0 ] || fail "$escaped: $count TRN files, $listed listed"
  done
}

# A folder under an input's name, if there is one, is a whole conversion.
check_whole() {
  local dest=$1 expected=$2 path
  for path in "${inputs[@]}"; do
    [ -z "${bad[$path]:-}" ] && [ -d "$dest/$path" ] || continue
    diff -r "$expected/$path" "$dest/$path" >/dev/null || fail "after a stop: $path is not whole"
  done
}

run_tree() { # run_tree STDERR_FILE ARGS...: the status of the run
  local err=$1
  shift
  tarnconv-tree "$@" 2>"$err"
}

expect_status() {
  local want=$1 got=$2 what=$3 err=$4
  [ "$got" = "$want" ] || fail "$what: status $got, not $want: $(head -c 600 "$err")"
}

# Each failure said once on standard error.
check_said_once() {
  local err=$1 path count
  for path in "${!bad[@]}"; do
    escape "$path"
    count=$(grep -cF -- "tarnconv-tree: $escaped: " "$err")
    [ "$count" = 1 ] || fail "$escaped said $count times on standard error"
  done
}

# ---- the cases ----------------------------------------------------------------

case_convert() {
  local src=$work/src dest=$work/dest err=$work/err status
  make_tree "$src"
  make_expected "$src" "$work/expected"
  make_unwritable "$dest"
  run_tree "$err" -j 4 "$src" "$dest"; status=$?
  expect_status 1 "$status" "a tree with failures" "$err"
  check_tree "$src" "$dest" "$work/expected"
  check_said_once "$err"
  # The same again converts only the failures: their lines are the new ones.
  local before after
  before=$(wc -l <"$dest/MANIFEST.tsv")
  run_tree "$err" "$src" "$dest"; status=$?
  expect_status 1 "$status" "the second run" "$err"
  after=$(wc -l <"$dest/MANIFEST.tsv")
  [ $((after - before)) = ${#bad[@]} ] || fail "the second run converted $((after - before)) inputs, not ${#bad[@]}"
  check_tree "$src" "$dest" "$work/expected"
  # Every thread count gives the same files: on a smaller tree of the same
  # kinds of file, the DCX files among them.
  local threads small=$work/small
  inputs=() bad=()
  make_tree "$small" 4
  make_expected "$small" "$work/small-expected"
  for threads in 2 8; do
    rm -rf "$work/again"
    make_unwritable "$work/again"
    run_tree "$err" -j 2 --threads=$threads "$small" "$work/again"
    diff -r -x MANIFEST.tsv -x .lock "$work/small-expected" "$work/again" >/dev/null ||
      fail "--threads=$threads: other files"
  done
  case_refusals "$src" "$dest"
}

# A usage error, a SOURCE that is no folder, GNU parallel missing and a
# locked DEST: status 2, nothing converted.
case_refusals() {
  local src=$1 dest=$2 err=$work/err status args
  local -a table=(
    ""
    "$src"
    "-j 0 $src $work/r"
    "-j x $src $work/r"
    "--threads=9 $src $work/r"
    "--threads=0 $src $work/r"
    "--transfer $src $work/r"
    "--hosts $work/no-such-file $src $work/r"
    "--bogus $src $work/r"
    "$src/top.pcx $work/r"
    "$work/no-such-folder $work/r"
    "$src $src"
    "$src/bulk $src"
  )
  for args in "${table[@]}"; do
    # shellcheck disable=SC2086
    run_tree "$err" $args; status=$?
    expect_status 2 "$status" "tarnconv-tree $args" "$err"
    [ -s "$err" ] || fail "tarnconv-tree $args: no message"
  done
  [ ! -e "$work/r" ] || fail "a refused run made its DEST"
  # A locked DEST.
  flock "$dest/.lock" sleep 30 &
  local holder=$!
  sleep 0.3
  run_tree "$err" "$src" "$dest"; status=$?
  expect_status 2 "$status" "a locked DEST" "$err"
  grep -q 'another run' "$err" || fail "a locked DEST: $(cat "$err")"
  kill "$holder"; wait "$holder" 2>/dev/null
  # No GNU parallel on the path: every command but it.
  local bare=$work/bare folder command
  local -A seen=([parallel]=1)
  local -a commands=()
  mkdir "$bare"
  for folder in "$bin" /usr/local/bin /usr/bin /bin; do
    for command in "$folder"/*; do
      [ -z "${seen[${command##*/}]:-}" ] || continue
      seen[${command##*/}]=1
      commands+=("$command")
    done
  done
  ln -s -t "$bare" "${commands[@]}"
  PATH=$bare run_tree "$err" "$src" "$work/r2"; status=$?
  expect_status 2 "$status" "no GNU parallel" "$err"
  grep -q 'GNU parallel' "$err" || fail "no GNU parallel: $(cat "$err")"
  # Another program called parallel.
  printf '#!/bin/sh\necho "parallel [OPTIONS] command -- arguments"\n' >"$work/bin/parallel.other"
  mkdir "$work/other"
  mv "$work/bin/parallel.other" "$work/other/parallel"
  chmod +x "$work/other/parallel"
  PATH=$work/other:$PATH run_tree "$err" "$src" "$work/r2"; status=$?
  expect_status 2 "$status" "another parallel" "$err"
}

case_resume() {
  local src=$work/src dest=$work/dest err=$work/err status round pid
  make_tree "$src"
  make_expected "$src" "$work/expected"
  make_unwritable "$dest"
  # Stopped at random moments: the whole run killed (as by a power cut, its
  # jobs being in groups of their own finish and leave folders with no
  # manifest lines), the script alone killed, the script sent SIGTERM.
  for round in 1 2 3 4 5 6; do
    setsid tarnconv-tree -j 3 "$src" "$dest" 2>"$err" &
    pid=$!
    sleep "0.$((RANDOM % 6 + 1))$((RANDOM % 10))"
    case $((round % 3)) in
      0) kill -KILL -- "-$pid" 2>/dev/null ;;
      1) kill -KILL "$pid" 2>/dev/null ;;
      2) kill -TERM "$pid" 2>/dev/null ;;
    esac
    wait "$pid" 2>/dev/null; status=$?
    [ $((round % 3)) != 2 ] || [ "$status" = 143 ] || [ "$status" = 1 ] ||
      fail "SIGTERM: status $status: $(head -c 300 "$err")"
    # Whatever still runs holds the lock; wait for it.
    flock "$dest/.lock" true
    check_whole "$dest" "$work/expected"
  done
  run_tree "$err" "$src" "$dest"; status=$?
  expect_status 1 "$status" "the run to the end" "$err"
  check_tree "$src" "$dest" "$work/expected"
  # One source changed, one added, one removed: the next run converts those
  # and the failures again, nothing else.
  page "$src/bulk/p007.pcx" "bulk page 7, changed"
  touch -d '2020-01-02 03:04:05' "$src/bulk/p007.pcx"
  page "$src/bulk/added.pcx" "added"; add bulk/added.pcx
  rm "$src/bulk/p008.pcx"
  local -a kept=()
  for path in "${inputs[@]}"; do [ "$path" = bulk/p008.pcx ] || kept+=("$path"); done
  inputs=("${kept[@]}")
  rm -rf "$work/expected"
  make_expected "$src" "$work/expected"
  local before
  before=$(wc -l <"$dest/MANIFEST.tsv")
  run_tree "$err" "$src" "$dest"; status=$?
  expect_status 1 "$status" "the run after the changes" "$err"
  local converted want
  converted=$(tail -n +$((before + 1)) "$dest/MANIFEST.tsv" | cut -f1 | sort | tr '\n' ' ')
  want=$(printf '%s\n' bulk/p007.pcx bulk/added.pcx "${!bad[@]}" | sort | tr '\n' ' ')
  [ "$converted" = "$want" ] || fail "after the changes the run converted: $converted; not: $want"
  check_tree "$src" "$dest" "$work/expected" p008.pcx
  [ -f "$dest/bulk/p008.pcx/PAGE.TRN" ] || fail "the folder of a removed source was removed"
  # A folder whose files no longer match its line is converted again.
  rm "$dest/deep/fax.dcx/PAGE02.TRN"
  echo x >>"$dest/bulk/p009.pcx/PAGE.TRN"
  before=$(wc -l <"$dest/MANIFEST.tsv")
  run_tree "$err" "$src" "$dest"
  converted=$(tail -n +$((before + 1)) "$dest/MANIFEST.tsv" | cut -f1 | sort | tr '\n' ' ')
  want=$(printf '%s\n' deep/fax.dcx bulk/p009.pcx "${!bad[@]}" | sort | tr '\n' ' ')
  [ "$converted" = "$want" ] || fail "after damaged folders the run converted: $converted; not: $want"
  check_tree "$src" "$dest" "$work/expected" p008.pcx
}

# ---- several machines -----------------------------------------------------------

start_sshd() {
  if [ -n "${TARNCONV_TEST_SSHD:-}" ]; then
    sshd_dir=$TARNCONV_TEST_SSHD
    ssh -F "$sshd_dir/ssh_config" test-sshd true || die "the ssh server of TARNCONV_TEST_SSHD takes no login"
    return
  fi
  local started status
  started=$("$project/.ci/sshd.sh" start "$work/sshd" 2>"$work/sshd.err"); status=$?
  if [ "$status" = 77 ]; then
    echo "SKIP: no ssh server could be started: $(cat "$work/sshd.err")"
    exit 77
  fi
  [ "$status" = 0 ] || die "the test ssh server: $(cat "$work/sshd.err")"
  sshd_dir=${started#TARNCONV_TEST_SSHD=}
  cleanup_steps+=("'$project/.ci/sshd.sh' stop '$sshd_dir'")
}

case_hosts() {
  command -v rsync >/dev/null || { echo "SKIP: --transfer needs rsync (Debian's package rsync)"; exit 77; }
  start_sshd
  local src=$work/src err=$work/err status log=$work/hosts.log cfg=$work/ssh_config
  # The hosts run the tarnconv of this test and log which login converted.
  # Those programs sit in the ssh server's own folders, so they are removed
  # afterwards.
  printf '#!/bin/sh\n[ "$*" = --version ] || echo "$TREE_HOST" >>%q\n%sexec %q "$@"\n' "$log" \
    "${TARNCONV_REAL:+export TARNCONV_REAL=$(printf %q "$TARNCONV_REAL")
}" "$(readlink -f "$bin/tarnconv")" >"$sshd_dir/bin/tarnconv"
  chmod +x "$sshd_dir/bin/tarnconv"
  cleanup_steps+=("rm -f '$sshd_dir/bin/tarnconv' '$sshd_dir/bin2/tarnconv'")
  cat >"$cfg" <<EOF
Host tree-a
  SetEnv TREE_HOST=a
Host tree-b
  SetEnv TREE_HOST=b
Host tree-c
  Port $(cat "$sshd_dir/port2")
Host *
Include $sshd_dir/ssh_config
EOF
  printf '4/ssh -F %s tree-a\n4/ssh -F %s tree-b\n' "$cfg" "$cfg" >"$work/hosts"
  # This machine's tarnconv answers --version only: a job run here fails.
  local here=$work/here
  mkdir "$here"
  printf '#!/bin/sh\n[ "$*" = --version ] && exec %q --version\necho "a job ran on this machine" >&2\nexit 99\n' \
    "$(readlink -f "$bin/tarnconv")" >"$here/tarnconv"
  chmod +x "$here/tarnconv"
  # A smaller tree, every kind of name still in it: a job costs several ssh
  # logins, each a shell start on the host.
  make_tree "$src" 4
  make_expected "$src" "$work/expected"
  local mode dest
  for mode in shared transfer; do
    dest=$work/dest-$mode
    make_unwritable "$dest"
    : >"$log"
    local -a options=(--hosts "$work/hosts")
    [ "$mode" = shared ] || options+=(--transfer)
    PATH=$here:$PATH run_tree "$err" "${options[@]}" "$src" "$dest"; status=$?
    expect_status 1 "$status" "$mode folders over two logins" "$err"
    check_tree "$src" "$dest" "$work/expected"
    check_said_once "$err"
    grep -qx a "$log" && grep -qx b "$log" || fail "$mode: the jobs did not run on both logins"
  done
  # A host without tarnconv, and one with another version: named, status 2,
  # no job run.
  printf '2/ssh -F %s tree-a\n1/ssh -F %s tree-c\n' "$cfg" "$cfg" >"$work/hosts"
  : >"$log"
  run_tree "$err" --hosts "$work/hosts" "$src" "$work/dest-c"; status=$?
  expect_status 2 "$status" "a host without tarnconv" "$err"
  grep -q "tree-c.*no tarnconv" "$err" || fail "the host without tarnconv is not named: $(cat "$err")"
  printf '#!/bin/sh\necho "TARNCONV -- PCX and DCX pages to TRN run-length images, version 0.9"\n' \
    >"$sshd_dir/bin2/tarnconv"
  chmod +x "$sshd_dir/bin2/tarnconv"
  run_tree "$err" --hosts "$work/hosts" --transfer "$src" "$work/dest-c"; status=$?
  expect_status 2 "$status" "a host with another tarnconv" "$err"
  grep -q "tree-c.*version 0.9" "$err" || fail "the host with another version is not named: $(cat "$err")"
  [ ! -s "$log" ] || fail "jobs ran although a host check failed"
  [ -z "$(find "$work/dest-c" -mindepth 1 -type d)" ] || fail "a host check failed but folders were made"
}

"case_$case_name"
[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "tree_test $case_name: passed"
