#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests of tarnconv-tree on trees of small files made here from the project's
# committed pages (no image tools needed).
#
#   tree_test.sh CASE TARNCONV_TREE TARNCONV SOURCE_DIR
#
# CASE:
#   convert   one run over a few hundred files: every good file converted as
#             tarnconv alone converts it, every failure in the manifest and
#             said once, a second run converting only the failures, the same
#             files on every thread count
#   refusals  usage errors and runs that must not start (status 2)
#   resume    runs killed at random moments and resumed, then changed sources
#   signals   SIGINT, SIGTERM and SIGHUP: the run's status, no process of it
#             left, the lock free, the manifest true after a resume; SIGINT
#             ignored from the start
#   links     symbolic links and FIFOs in SOURCE, links in DEST, a job given
#             a link or a FIFO
#   hostile   SOURCE and DEST paths that a shell or GNU parallel would take
#             for code or for replacement strings
#   limits    a manifest that cannot grow, --max-output, the folders' modes
#             and default ACLs (also as nobody where the test runs as root)
#   hosts     the jobs spread over two ssh logins to a private ssh server, in
#             both modes, hostile paths among them (status 77 where no
#             server can be started)
# TARNCONV_TREE and TARNCONV are the built programs, SOURCE_DIR the project.
set -uo pipefail
export LC_ALL=C

[ $# = 4 ] || { echo "usage: $0 CASE TARNCONV_TREE TARNCONV SOURCE_DIR" >&2; exit 2; }
# The paths given are taken from where the test was started: the test works
# in folders of its own.
absolute() { case $1 in /*) abs=$1 ;; *) abs=$PWD/$1 ;; esac; }
case_name=$1
absolute "$2"; tree_program=$abs
absolute "$3"; real_tarnconv=$abs
absolute "$4"; project=$abs
work=$(mktemp -d "${TMPDIR:-/tmp}/tree_test.XXXXXX") || exit 1
# By its real path, as the program names the folders it makes.
work=$(cd "$work" && pwd -P) || exit 1

scratch=()        # folders made outside $work (for nobody to reach)
sshd_files=()     # files put into the folders of an ssh server the test did not start
sshd_to_stop=     # the ssh server the test started
run_groups=()     # process groups of runs started in the background, not yet waited for
cleanup() {
  local id path
  for id in "${run_groups[@]}"; do kill -KILL -- "-$id" 2>/dev/null; done
  [ ${#sshd_files[@]} = 0 ] || rm -f -- "${sshd_files[@]}"
  [ -z "$sshd_to_stop" ] || "$project/.ci/sshd.sh" stop "$sshd_to_stop"
  for path in "${scratch[@]}" "$work"; do
    chmod -R u+w -- "$path" 2>/dev/null
    rm -rf -- "$path"
  done
}
trap cleanup EXIT
# The test's own temporary folder and home: GNU parallel writes under both,
# and a run killed by SIGKILL leaves its files.
mkdir "$work/tmp" "$work/home"
export TMPDIR=$work/tmp HOME=$work/home
failures=0
# Of the failures a check of a whole tree finds, the first 10 are shown and
# the others counted, so that the failures after it still show.
in_check=false checked_failures=0
fail() {
  failures=$((failures + 1))
  if $in_check; then
    checked_failures=$((checked_failures + 1))
    [ "$checked_failures" -le 10 ] || return 0
  fi
  printf 'FAIL: %s\n' "$*" >&2
}
begin_check() { in_check=true checked_failures=0; }
end_check() {
  in_check=false
  [ "$checked_failures" -le 10 ] || printf 'FAIL: ... and %d more failures of that check\n' $((checked_failures - 10)) >&2
}
die() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

bin=$work/bin
mkdir "$bin"
ln -s -- "$tree_program" "$bin/tarnconv-tree"
export PATH=$bin:$PATH
as_root=false
[ "$(id -u)" != 0 ] || as_root=true

# ---- pages ----------------------------------------------------------------------
# Every page is a copy of a committed one. So that a conversion put into
# another input's folder shows, each copy of the sample page (PCX) or of the
# sample fax (DCX) differs from every other in one pixel: one single literal
# byte of its run-length data has its last pixel flipped (a literal stays a
# literal, so the page stays readable), a byte whose last pixel is one
# tarnconv writes: not in a line's padding, nor in the last line (a page of
# y2 - y1 + 1 PCX lines gives y2 - y1 TRN lines).
sample=$project/samples/sample.pcx
fax=$project/samples/fax.dcx
fixtures=$project/tests/fixtures

# bytes FILE START COUNT: the bytes there as numbers.
bytes() {
  # shellcheck disable=SC2207
  byte_values=($(od -An -v -tu1 -j "$2" -N "$3" -- "$1")) || die "od cannot read $1"
}
le() { # le AT COUNT: the little-endian number at AT of the bytes read
  local at=$1 i
  value=0
  for ((i = $2 - 1; i >= 0; i--)); do value=$((value << 8 | byte_values[at + i])); done
}
# literals FILE PAGE END ARRAY: "OFFSET BYTE" for each literal of the 1-bit
# page whose header is at PAGE (its data ends before END) that can be
# flipped: its offset in FILE and its new value.
literals() {
  local file=$1 page=$2 end=$3 p width height line_bytes planes at=0 n pixel
  local -n flips=$4
  bytes "$file" "$page" $((end - page))
  le 8 2; width=$value; le 4 2; width=$((width - value + 1))
  le 10 2; height=$value; le 6 2; height=$((height - value + 1))
  le 66 2; line_bytes=$value
  planes=${byte_values[65]}
  [ "${byte_values[3]}" = 1 ] && [ "$planes" = 1 ] || die "not a 1-bit page: $file"
  n=$((line_bytes * (height - 1)))
  p=128
  while [ "$at" -lt "$n" ]; do
    if [ "${byte_values[p]}" -ge 192 ]; then
      at=$((at + byte_values[p] - 192))
      p=$((p + 2))
    else
      pixel=$((at % line_bytes * 8 + 7))
      [ "$pixel" -ge "$width" ] || flips+=("$((page + p)) $((byte_values[p] ^ 1))")
      at=$((at + 1))
      p=$((p + 1))
    fi
  done
}
declare -a pcx_flips=() dcx_flips=()
literals "$sample" 0 "$(stat -c %s -- "$sample")" pcx_flips
bytes "$fax" 4 8
le 0 4; fax_first=$value
le 4 4; fax_second=$value
literals "$fax" "$fax_first" "$fax_second" dcx_flips
next_pcx=0 next_dcx=0

# page FILE KIND: a new page of KIND (pcx or dcx).
page() {
  local file=$1 kind=$2 k entry
  if [ "$kind" = pcx ]; then
    k=$((next_pcx = next_pcx % ${#pcx_flips[@]} + 1)) entry=${pcx_flips[k - 1]}
    cp -- "$sample" "$file" || die "cannot write $file"
  else
    k=$((next_dcx = next_dcx % ${#dcx_flips[@]} + 1)) entry=${dcx_flips[k - 1]}
    cp -- "$fax" "$file" || die "cannot write $file"
  fi
  set_byte "$file" "${entry% *}" "${entry#* }"
}

# set_byte FILE OFFSET VALUE: one byte of the file replaced.
set_byte() {
  local hex byte
  if [ "$3" = 0 ]; then
    printf '\0' | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
  else
    # Read from a here-string (the byte and a newline), with no subshell.
    printf -v hex '\\x%02x' "$3"
    printf -v byte '%b' "$hex"
    dd of="$1" bs=1 count=1 seek="$2" conv=notrunc status=none <<<"$byte"
  fi || die "cannot change $1"
}

# ---- trees ----------------------------------------------------------------------
# inputs: every file the program must convert; bad: those it must fail on;
# want_message: the exact message of some failures; notes: what is said
# once about a name under SOURCE that is not converted.
new_tree() {
  inputs=()
  declare -gA bad=() want_message=() notes=()
}
new_tree
add() { inputs+=("$1"); }
put() { page "$1/$2" "$3"; add "$2"; } # put SRC PATH KIND
copy() { cp -- "$3" "$1/$2" || die "cannot copy $3"; add "$2"; } # copy SRC PATH FILE
bad_text() { printf 'no page here\n' >"$1/$2"; add "$2"; bad[$2]=1; }

# Names no DOS rule could carry, names that a shell or GNU parallel would
# take for code if they went into a command, and names that begin with '-'.
# A command that gets run makes a file hostile-mark (in the working folder,
# or in the home folder after "cd;"). ({/} is a folder '{' and a name
# beginning with '}'.)
# shellcheck disable=SC2016
odd_names=('two words.pcx' $'new\nline.pcx' $'tab\there.pcx' 'back\slash.pcx' "quo'te\".pcx" 'co:lon.pcx'
  $'not utf8 \xff\xfe.pcx' '-dash.pcx' '--.pcx' ' lead and trail .pcx' '*.pcx' '[a].pcx' '.pcx'
  '$(touch hostile-mark).pcx' '$(cd;touch hostile-mark).pcx' '`cd;touch hostile-mark`.pcx'
  '{}.pcx' '{#}.pcx' '{.}.pcx' '{/}.pcx' '{=system("cd;touch hostile-mark")=}.pcx' ';cd;touch hostile-mark;.pcx')

# make_tree SRC [SIZE]: SIZE files in each of the two big folders (default:
# enough for a few hundred in all).
make_tree() {
  local src=$1 size=${2:-120} i name fixture
  mkdir -p -- "$src"/{collide,case,odd,deep/a/b/c,bulk,folder.pcx,unwritable,fail,kinds} \
    "$src"/{.tarnconv-tree,.tarnconv-tree.keep,hidden/.tarnconv-tree} || die "cannot make $src"
  # Names that share their first 8 characters, which tarnconv alone would
  # convert into one TRN name.
  for i in $(seq $((size / 2))); do
    printf -v name 'scan_%04d.pcx' "$i"
    put "$src" "collide/$name" pcx
  done
  for i in $(seq -w 1 $((size + size / 2))); do put "$src" "bulk/p$i.pcx" pcx; done
  # One stem in several cases of both extensions.
  for name in x.pcx x.PCX x.Pcx; do put "$src" "case/$name" pcx; done
  for name in x.dcx x.DCX x.dCx; do put "$src" "case/$name" dcx; done
  for name in "${odd_names[@]}"; do
    [[ $name != */* ]] || mkdir -p -- "$src/odd/${name%/*}"
    put "$src" "odd/$name" pcx
  done
  mkdir -p -- "$src/odd/sub folder"$'\n'"two"
  put "$src" "odd/sub folder"$'\n'"two/in.pcx" pcx
  put "$src" deep/a/b/c/deep.pcx pcx
  put "$src" deep/fax.dcx dcx
  put "$src" top.pcx pcx
  # A folder whose name ends in .pcx is searched, not converted.
  put "$src" folder.pcx/inner.pcx pcx
  # Only DEST/.tarnconv-tree is the program's: names that merely begin like
  # it, or such a folder further down, are inputs like any other.
  put "$src" .tarnconv-tree.pcx pcx
  put "$src" .tarnconv-tree.keep/kept.pcx pcx
  put "$src" hidden/.tarnconv-tree/inner.pcx pcx
  # Other layouts: colour and grey pages, DCX files of other page counts.
  for fixture in layouts/gimp_8bit.pcx layouts/netpbm_24bit.pcx layouts/gm_1bit.pcx wide2.dcx \
    layouts/layouts.dcx layouts/magick_mixed.dcx; do
    copy "$src" "kinds/${fixture##*/}" "$fixtures/$fixture"
  done
  # Not inputs: other extensions, a name that is only an extension, a link.
  echo text >"$src/notes.txt"
  cp -- "$src/top.pcx" "$src/top.pcx.bak"
  cp -- "$src/top.pcx" "$src/pcx"
  cp -- "$src/top.pcx" "$src/top.pcx~"
  ln -s top.pcx "$src/link.pcx"
  notes[link.pcx]="a symbolic link, not followed"
  # Failures: files that are no PCX page (one under a name of control
  # characters), a layout that is not read (2 bits in 2 planes), a DCX file
  # whose second page is such a layout (its first page converts: nothing of
  # it may stay), a file whose folder under DEST cannot be made, and a file
  # whose folder would be the program's own.
  bad_text "$src" fail/text.pcx
  want_message[fail/text.pcx]="'fail/text.pcx': Invalid PCX/DCX header"
  name=$'fail/ctl\t\x01\x1f\x7f\\.pcx'
  bad_text "$src" "$name"
  want_message[$name]="'fail/ctl\\t???\\\\.pcx': Invalid PCX/DCX header"
  page "$src/fail/layout.pcx" pcx
  set_byte "$src/fail/layout.pcx" 3 2
  set_byte "$src/fail/layout.pcx" 65 2
  add fail/layout.pcx; bad[fail/layout.pcx]=1
  page "$src/fail/page2.dcx" dcx
  set_byte "$src/fail/page2.dcx" $((fax_second + 3)) 2
  set_byte "$src/fail/page2.dcx" $((fax_second + 65)) 2
  add fail/page2.dcx; bad[fail/page2.dcx]=1
  put "$src" unwritable/u.pcx pcx; bad[unwritable/u.pcx]=1
  put "$src" .tarnconv-tree/x.pcx pcx; bad[.tarnconv-tree/x.pcx]=1
  want_message[.tarnconv-tree/x.pcx]="'.tarnconv-tree/x.pcx': its folder would be tarnconv-tree's own"
}

# The folder of unwritable/u.pcx cannot be made: a file in its place for
# root (who may write any folder), otherwise a folder without write
# permission in its parent's place.
unwritable_style=user
! $as_root || unwritable_style=root
make_unwritable() {
  local dest=$1
  mkdir -p -- "$dest"
  if [ "$unwritable_style" = root ]; then
    echo "in the way" >"$dest/unwritable"
  else
    mkdir -p -- "$dest/unwritable"
    chmod a-w -- "$dest/unwritable"
  fi
}

# expected/PATH/: what tarnconv alone makes of each good input under the
# names the program gives (the input copied to page.pcx or page.dcx), and an
# empty work folder, as a finished run leaves it.
make_expected() {
  local src=$1 into=$2 path
  local -a folders=("$into/.tarnconv-tree")
  [ -z "${bad[unwritable/u.pcx]:-}" ] || make_unwritable "$into"
  for path in "${inputs[@]}"; do [ -n "${bad[$path]:-}" ] || folders+=("$into/$path"); done
  mkdir -p -- "${folders[@]}" || die "cannot make $into"
  for path in "${inputs[@]}"; do [ -n "${bad[$path]:-}" ] || expect_one "$src" "$into" "$path"; done
  cd "$work" || die "cannot return to $work"
  find "$into" -type f \( -name page.pcx -o -name page.dcx \) -delete
}

# expect_one SRC EXPECTED PATH: PATH's folder in EXPECTED, which exists,
# with the copy page.pcx or page.dcx left in it.
expect_one() {
  local src=$1 into=$2 path=$3 ext=${3##*.}
  ext=${ext,,}
  cp -- "$src/$path" "$into/$path/page.$ext"
  cd -- "$into/$path" && "$real_tarnconv" -q "page.$ext" >/dev/null 2>&1 || fail "tarnconv alone failed on $path"
}

# ---- checks ---------------------------------------------------------------------
escape() {
  local text=${1//\\/\\\\}
  text=${text//$'\t'/\\t}
  escaped=${text//$'\n'/\\n}
}
# shown: a name as the program's messages show it: escaped, and other
# control bytes as '?'.
show() {
  escape "$1"
  shown=${escaped//[$'\x01'-$'\x1f'$'\x7f']/?}
}

# fields: the tab-separated fields of a line.
split_line() {
  local line=$1
  fields=()
  while [[ $line == *$'\t'* ]]; do fields+=("${line%%$'\t'*}"); line=${line#*$'\t'}; done
  fields+=("$line")
}

# latest[escaped path]: the latest manifest line of each input.
read_latest() {
  local manifest=$1 line
  declare -gA latest=()
  while IFS= read -r line; do latest[${line%%$'\t'*}]=$line; done <"$manifest"
}

manifest_header=$'path\tsize\tmtime\ttrn_files\tsizes\tstatus\tmessage\tseconds'
# The manifest's header, then whole lines of 8 fields.
check_manifest_form() {
  local manifest=$1 first='' bad_lines
  [ -f "$manifest" ] || { fail "no manifest"; return; }
  IFS= read -r first <"$manifest"
  [ "$first" = "$manifest_header" ] || fail "the manifest's first line: $first"
  [ -z "$(tail -c 1 -- "$manifest")" ] || fail "the manifest does not end with a whole line"
  bad_lines=$(awk -F'\t' 'NF != 8' "$manifest" | head -c 600)
  [ -z "$bad_lines" ] || fail "manifest lines without 8 fields: $bad_lines"
}

# check_line PATH: the latest manifest line of PATH is true of SOURCE and
# DEST (read by check_tree and check_lines).
check_line() {
  local path=$1 size mtime count names status message seconds name listed=0
  escape "$path"
  split_line "${latest[$escaped]}"
  [ ${#fields[@]} = 8 ] || { fail "$escaped: ${#fields[@]} fields: ${latest[$escaped]}"; return; }
  size=${fields[1]} mtime=${fields[2]} count=${fields[3]} names=${fields[4]} status=${fields[5]}
  message=${fields[6]} seconds=${fields[7]}
  [ "$size"$'\t'"$mtime" = "${now[$path]:-}" ] || fail "$escaped: manifest size and time $size $mtime, not ${now[$path]:-}"
  [[ $seconds =~ ^[0-9]+\.[0-9]{6}$ ]] || fail "$escaped: seconds '$seconds'"
  if [ -n "${bad[$path]:-}" ]; then
    [ "$status" != 0 ] && [ -n "$message" ] || fail "$escaped: failure not in the manifest: $message"
    [ "$count" = 0 ] && [ -z "$names" ] || fail "$escaped: a failure with TRN files: $names"
    # (A link put there by someone else may stay; it is not the program's.)
    [ ! -d "$dest_checked/$path" ] || [ -L "$dest_checked/$path" ] || fail "$escaped: a failure has a folder"
    if [ -n "${want_message[$path]:-}" ]; then
      local want=$escaped
      escape "${want_message[$path]}"
      [ "$message" = "$escaped" ] || fail "$want: message '$message', not '$escaped'"
    fi
    return
  fi
  # (A page converted with a warning, a page wider than TRN lines say, has
  # its message on a line of status 0.)
  [ "$status" = 0 ] || { fail "$escaped: status $status: $message"; return; }
  for name in $names; do
    listed=$((listed + 1))
    [ "${held[$path/${name%=*}]:-}" = "${name##*=}" ] || fail "$escaped: $name"
  done
  [ "$count" = "$listed" ] && [ "$count" -gt 0 ] || fail "$escaped: $count TRN files, $listed listed"
}

# now[path]: each source's size and time; held[path]: each TRN file's size.
list_files() {
  local src=$1 dest=$2 path size
  declare -gA now=() held=()
  while IFS= read -r -d '' path && IFS= read -r -d '' size; do now[$path]=$size; done \
    < <(find "$src" -type f -printf '%P\0%s\t%T@\0')
  while IFS= read -r -d '' path && IFS= read -r -d '' size; do held[$path]=$size; done \
    < <(find "$dest" -path "$dest/.tarnconv-tree" -prune -o -type f -name '*.TRN' -printf '%P\0%s\0')
}

# check_tree SRC DEST EXPECTED [LEFT...]: DEST holds exactly what tarnconv
# alone made of each good input (EXPECTED), no folder of a bad one, an empty
# work folder, and every input's latest manifest line is true. LEFT: folders
# of removed sources, which stay.
check_tree() {
  begin_check
  check_tree_inner "$@"
  end_check
}
check_tree_inner() {
  local src=$1 dest=$2 expected=$3 path left differences
  shift 3
  local -a exclude=(-x MANIFEST.tsv -x .lock)
  for left in "$@"; do exclude+=(-x "$left"); done
  differences=$(diff -r "${exclude[@]}" -- "$expected" "$dest" 2>&1 | head -c 2000)
  [ -z "$differences" ] || fail "DEST is not what tarnconv alone makes: $differences"
  check_manifest_form "$dest/MANIFEST.tsv"
  list_files "$src" "$dest"
  read_latest "$dest/MANIFEST.tsv"
  dest_checked=$dest
  for path in "${inputs[@]}"; do
    escape "$path"
    [ -n "${latest[$escaped]:-}" ] || { fail "no manifest line for $escaped"; continue; }
    check_line "$path"
  done
}

# sums DIR ARRAY: ARRAY[PATH]: the MD5 sum of each TRN file under DIR but
# in its work folder; names_in[FOLDER]: the names of the TRN files each
# folder holds, a line each, and count_in[FOLDER] how many.
sums() {
  local dir=$1 sum path
  local -n into=$2
  into=()
  declare -gA names_in=() count_in=()
  while IFS= read -r -d '' sum; do
    path=${sum#*  }
    into[$path]=${sum%%  *}
    names_in[${path%/*}]+=${path##*/}$'\n'
    count_in[${path%/*}]=$((${count_in[${path%/*}]:-0} + 1))
  done < <(cd -- "$dir" && find . -path ./.tarnconv-tree -prune -o -type f -name '*.TRN' -printf '%P\0' |
    xargs -0 -r md5sum -z --)
}

# check_lines SRC DEST EXPECTED: after a stopped run, every input's latest
# line, where it has one, is true, and every folder under an input's name is
# a whole conversion.
check_lines() {
  begin_check
  check_lines_inner "$@"
  end_check
}
check_lines_inner() {
  local src=$1 dest=$2 expected=$3 path name
  # A run killed at its start may have made no manifest yet.
  declare -gA latest=()
  if [ -e "$dest/MANIFEST.tsv" ]; then
    check_manifest_form "$dest/MANIFEST.tsv"
    read_latest "$dest/MANIFEST.tsv"
  fi
  list_files "$src" "$dest"
  dest_checked=$dest
  local -A want_sums=() got_sums=() want_names=()
  sums "$expected" want_sums
  for path in "${!names_in[@]}"; do want_names[$path]=${names_in[$path]}; done
  local -A want_count=()
  for path in "${!count_in[@]}"; do want_count[$path]=${count_in[$path]}; done
  sums "$dest" got_sums
  for path in "${inputs[@]}"; do
    escape "$path"
    [ -z "${latest[$escaped]:-}" ] || check_line "$path"
    [ -z "${bad[$path]:-}" ] && [ -d "$dest/$path" ] || continue
    [ "${count_in[$path]:-0}" = "${want_count[$path]}" ] ||
      { fail "after a stop: $escaped holds: ${names_in[$path]:-}"; continue; }
    while IFS= read -r name; do
      [ -z "$name" ] || [ "${got_sums[$path/$name]}" = "${want_sums[$path/$name]}" ] ||
        fail "after a stop: $escaped/$name is not whole"
    done <<<"${want_names[$path]}"
  done
}

run_tree() { # run_tree STDERR_FILE ARGS...: the status of the run
  local err=$1
  shift
  tarnconv-tree "$@" 2>"$err"
}

expect_status() {
  local want=$1 got=$2 what=$3 err=$4
  [ "$got" = "$want" ] || fail "$what: status $got, not $want: $(head -c 600 -- "$err")"
}

# Each failure and each note said once on standard error, as
# "tarnconv-tree: 'PATH': ...".
check_said_once() {
  local err=$1 path count
  for path in "${!bad[@]}" "${!notes[@]}"; do
    show "$path"
    count=$(grep -cF -- "tarnconv-tree: '$shown'" "$err")
    [ "$count" = 1 ] || fail "'$shown' said $count times on standard error"
  done
  for path in "${!want_message[@]}"; do
    shown=${want_message[$path]//[$'\x01'-$'\x1f'$'\x7f']/?}
    grep -qxF -- "tarnconv-tree: $shown" "$err" || fail "not said: tarnconv-tree: $shown"
  done
  for path in "${!notes[@]}"; do
    show "$path"
    grep -qxF -- "tarnconv-tree: '$shown': ${notes[$path]}" "$err" || fail "not said: '$shown': ${notes[$path]}"
  done
}

# ---- the cases ------------------------------------------------------------------

case_convert() {
  local src=$work/src dest=$work/dest err=$work/err status
  make_tree "$src"
  make_expected "$src" "$work/expected"
  make_unwritable "$dest"
  # What runs killed with their jobs leave in the work folder: a run removes
  # it.
  mkdir -p "$dest/.tarnconv-tree/run-1-0123456789abcdef/J3/1"
  cp -- "$sample" "$dest/.tarnconv-tree/run-1-0123456789abcdef/J3/1/PAGE.TRN"
  echo left >"$dest/.tarnconv-tree/stray"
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
  new_tree
  make_tree "$small" 4
  make_expected "$small" "$work/small-expected"
  # The run on 8 threads also asks for --bar, which without a terminal
  # draws nothing: its standard error holds what the others' does.
  local bar
  for threads in 1 2 8; do
    rm -rf "$work/again"
    make_unwritable "$work/again"
    bar=()
    [ "$threads" = 8 ] && bar=(--bar)
    run_tree "$err" -j 2 --threads=$threads "${bar[@]}" "$small" "$work/again"; status=$?
    expect_status 1 "$status" "--threads=$threads" "$err"
    check_tree "$small" "$work/again" "$work/small-expected"
    sort "$err" >"$work/err-$threads"
  done
  cmp -s "$work/err-1" "$work/err-8" ||
    fail "--bar without a terminal: standard error differs: $(diff "$work/err-1" "$work/err-8" | head -c 400)"
}

# Usage errors, SOURCE that is no folder, DEST that is a file, GNU parallel
# missing and a locked DEST: status 2, nothing converted. Each row: the
# message that must be said (or nothing: any message), then the arguments,
# separated by $us.
case_refusals() {
  local src=$work/src dest=$work/dest err=$work/err status row want us=$'\x1f' r=$work/r
  local -a args
  make_tree "$src" 4
  echo "a file" >"$work/afile"
  local -a table=(
    "needs a SOURCE and a DEST folder$us"
    "needs a SOURCE and a DEST folder$us$src"
    "needs a SOURCE and a DEST folder$us$src$us$r$us$r"
    "'-j': needs a number of jobs$us-j"
    "'-j': needs a number of jobs$us-j$us$src$us$r"
    "'-j': needs a number of jobs$us-j${us}0$us$src$us$r"
    "'-j': needs a number of jobs$us-j$us-1$us$src$us$r"
    "'-j': needs a number of jobs$us-j${us}x$us$src$us$r"
    "'-j': needs a number of jobs$us-j2x$us$src$us$r"
    "'-j': needs a number of jobs$us-j$us+2$us$src$us$r"
    "$us--threads=65$us$src$us$r"
    "$us--threads=0$us$src$us$r"
    "$us--threads=$us$src$us$r"
    "$us--max-output=0$us$src$us$r"
    "$us--max-output=x$us$src$us$r"
    "$us--max-output=1T$us$src$us$r"
    "$us--max-output=$us$src$us$r"
    "'--transfer' needs '--hosts'$us--transfer$us$src$us$r"
    "$us--hosts$us$work/no-such-file$us$src$us$r"
    "$us--hosts"
    "'--bogus': unknown option$us--bogus$us$src$us$r"
    "'$src/top.pcx': not a folder$us$src/top.pcx$us$r"
    "'$work/no-such-folder': not a folder$us$work/no-such-folder$us$r"
    "'$work/afile': Not a directory$us$src$us$work/afile"
    "$us$src$us$work/afile/below"
    "$us$src$us$src"
    "$us$src/bulk$us$src"
  )
  for row in "${table[@]}"; do
    IFS=$us read -r -a args <<<"$row"
    want=${args[0]}
    args=("${args[@]:1}")
    run_tree "$err" "${args[@]}"; status=$?
    expect_status 2 "$status" "tarnconv-tree ${args[*]}" "$err"
    [ -s "$err" ] || fail "tarnconv-tree ${args[*]}: no message"
    [ -z "$want" ] || grep -qF -- "tarnconv-tree: $want" "$err" || fail "tarnconv-tree ${args[*]}: not '$want': $(cat "$err")"
    [ ! -e "$r" ] || { fail "tarnconv-tree ${args[*]}: a refused run made its DEST"; rm -rf "$r"; }
  done
  [ "$(cat "$work/afile")" = "a file" ] || fail "a refused run changed the file given as DEST"
  # --help and --version: status 0, or 1 where their text cannot be written.
  local option out
  for option in --help --version; do
    out=$(tarnconv-tree "$option" 2>"$err"); status=$?
    expect_status 0 "$status" "$option" "$err"
    case $option in
      --help) [[ $out == "Usage: tarnconv-tree "* ]] || fail "--help: $out" ;;
      --version) [[ $out =~ ^tarnconv-tree\ [0-9] ]] || fail "--version: $out" ;;
    esac
    tarnconv-tree "$option" >/dev/full 2>"$err"; status=$?
    expect_status 1 "$status" "$option to a full disk" "$err"
  done
  # A locked DEST: the lock held by the test itself (a process holding it
  # would keep ctest waiting on its output).
  local holder
  mkdir -p "$dest"
  exec {holder}>"$dest/.lock"
  flock -n "$holder" || fail "the test cannot lock DEST/.lock"
  run_tree "$err" "$src" "$dest"; status=$?
  exec {holder}>&-
  expect_status 2 "$status" "a locked DEST" "$err"
  grep -q 'another run' "$err" || fail "a locked DEST: $(cat "$err")"
  [ ! -e "$dest/top.pcx" ] || fail "a locked DEST was converted into"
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
  ln -s -t "$bare" -- "${commands[@]}"
  PATH=$bare run_tree "$err" "$src" "$r"; status=$?
  expect_status 2 "$status" "no GNU parallel" "$err"
  grep -q 'GNU parallel' "$err" || fail "no GNU parallel: $(cat "$err")"
  # Another program called parallel.
  mkdir "$work/other"
  printf '#!/bin/sh\necho "parallel [OPTIONS] command -- arguments"\n' >"$work/other/parallel"
  chmod +x "$work/other/parallel"
  PATH=$work/other:$PATH run_tree "$err" "$src" "$r"; status=$?
  expect_status 2 "$status" "another parallel" "$err"
  [ ! -e "$r/top.pcx" ] || fail "a run without GNU parallel converted"
}

case_resume() {
  local src=$work/src dest=$work/dest err=$work/err status round pid
  make_tree "$src"
  make_expected "$src" "$work/expected"
  make_unwritable "$dest"
  # A whole run into a folder of its own: how long one takes here bounds
  # the moments the runs below are stopped at.
  local start=$EPOCHREALTIME whole
  make_unwritable "$work/timed"
  run_tree "$err" -j 3 "$src" "$work/timed"
  whole=$(((${EPOCHREALTIME/./} - ${start/./}) / 1000))
  # Stopped at random moments: the whole run killed (as by a power cut, its
  # jobs, if they are in groups of their own, going on), the run alone
  # killed, the run sent SIGTERM.
  local ms delay
  for round in 1 2 3 4 5 6; do
    ms=$((RANDOM % (whole + 1)))
    printf -v delay '%d.%03d' $((ms / 1000)) $((ms % 1000))
    setsid tarnconv-tree -j 3 "$src" "$dest" 2>"$err" &
    pid=$!
    run_groups=("$pid")
    sleep "$delay"
    case $((round % 3)) in
      0) kill -KILL -- "-$pid" 2>/dev/null ;;
      1) kill -KILL "$pid" 2>/dev/null ;;
      2) kill -TERM "$pid" 2>/dev/null ;;
    esac
    wait "$pid" 2>/dev/null; status=$?
    run_groups=()
    [ $((round % 3)) != 2 ] || [ "$status" = 143 ] || [ "$status" = 1 ] ||
      fail "SIGTERM after ${delay}s: status $status: $(head -c 300 -- "$err")"
    check_lines "$src" "$dest" "$work/expected"
  done
  run_tree "$err" "$src" "$dest"; status=$?
  expect_status 1 "$status" "the run to the end" "$err"
  check_tree "$src" "$dest" "$work/expected"
  # One source changed, one added, one removed: the next run converts those
  # and the failures again, nothing else.
  page "$src/bulk/p007.pcx" pcx
  touch -d '2020-01-02 03:04:05' "$src/bulk/p007.pcx"
  put "$src" bulk/added.pcx pcx
  rm "$src/bulk/p008.pcx"
  local -a kept=()
  for path in "${inputs[@]}"; do [ "$path" = bulk/p008.pcx ] || kept+=("$path"); done
  inputs=("${kept[@]}")
  rm -rf "$work/expected/bulk/p008.pcx" "$work/expected/bulk/p007.pcx"/*
  mkdir "$work/expected/bulk/added.pcx"
  expect_one "$src" "$work/expected" bulk/p007.pcx
  expect_one "$src" "$work/expected" bulk/added.pcx
  cd "$work" || die "cannot return to $work"
  rm -- "$work/expected/bulk/p007.pcx/page.pcx" "$work/expected/bulk/added.pcx/page.pcx"
  local before
  before=$(wc -l <"$dest/MANIFEST.tsv")
  run_tree "$err" "$src" "$dest"; status=$?
  expect_status 1 "$status" "the run after the changes" "$err"
  local converted want
  converted=$(tail -n +$((before + 1)) "$dest/MANIFEST.tsv" | cut -f1 | sort | tr '\n' ' ')
  want=$(for path in bulk/p007.pcx bulk/added.pcx "${!bad[@]}"; do escape "$path"; printf '%s\n' "$escaped"; done |
    sort | tr '\n' ' ')
  [ "$converted" = "$want" ] || fail "after the changes the run converted: $converted; not: $want"
  check_tree "$src" "$dest" "$work/expected" p008.pcx
  [ -f "$dest/bulk/p008.pcx/PAGE.TRN" ] || fail "the folder of a removed source was removed"
  # A folder whose files no longer match its line is converted again.
  rm "$dest/deep/fax.dcx/PAGE02.TRN"
  echo x >>"$dest/bulk/p009.pcx/PAGE.TRN"
  before=$(wc -l <"$dest/MANIFEST.tsv")
  run_tree "$err" "$src" "$dest"
  converted=$(tail -n +$((before + 1)) "$dest/MANIFEST.tsv" | cut -f1 | sort | tr '\n' ' ')
  want=$(for path in deep/fax.dcx bulk/p009.pcx "${!bad[@]}"; do escape "$path"; printf '%s\n' "$escaped"; done |
    sort | tr '\n' ' ')
  [ "$converted" = "$want" ] || fail "after damaged folders the run converted: $converted; not: $want"
  check_tree "$src" "$dest" "$work/expected" p008.pcx
}

# ---- signals --------------------------------------------------------------------

# run_processes DEST GROUP: run_pids, the processes left of a run into DEST
# that was started as process group GROUP: those in the group, and those
# whose environment names DEST's work folder (the run gives its GNU parallel
# TMPDIR=DEST/.tarnconv-tree/RUN/tmp, which the jobs inherit, whatever group
# they are in).
run_processes() {
  local dest=$1 group=$2 file pid pgid
  run_pids=()
  while IFS= read -r file; do
    pid=${file#/proc/}
    run_pids+=("${pid%/environ}")
  done < <(grep -lsF -- "$dest/.tarnconv-tree/" /proc/[0-9]*/environ)
  # (A process that has ended but is not yet reaped is no longer the run's.)
  while read -r pid pgid state; do
    [ "$pgid" != "$group" ] || [[ $state == Z* ]] || run_pids+=("$pid")
  done < <(ps -eo pid=,pgid=,stat=)
}

# wait_for_results DEST COUNT PID: true once DEST's manifest has about COUNT
# lines, false when the run PID ended first.
wait_for_results() {
  local manifest=$1/MANIFEST.tsv bytes=$((${#manifest_header} + 1 + $2 * 60)) pid=$3 size
  while kill -0 "$pid" 2>/dev/null; do
    size=$(stat -c %s -- "$manifest" 2>/dev/null) || size=0
    [ "$size" -lt "$bytes" ] || return 0
    sleep 0.01
  done
  return 1
}

case_signals() {
  # A tree of a few thousand inputs, so that a run lasts long enough for a
  # signal to fall among its jobs: one folder of distinct pages copied.
  local base=$work/base src=$work/src copy path
  mkdir -p "$base/sub" "$src" "$work/expected/.tarnconv-tree"
  local i
  for i in $(seq -w 1 100); do put "$base" "sub/p$i.pcx" pcx; done
  put "$base" fax.dcx dcx
  bad_text "$base" text.pcx
  make_expected "$base" "$work/base-expected"
  local -a base_inputs=("${inputs[@]}")
  local -A base_bad=()
  for path in "${!bad[@]}"; do base_bad[$path]=1; done
  new_tree
  for copy in $(seq -w 1 20); do
    cp -a -- "$base" "$src/c$copy"
    cp -a -- "$work/base-expected/sub" "$work/base-expected/fax.dcx" "$work/expected/c$copy/" 2>/dev/null ||
      { mkdir "$work/expected/c$copy" && cp -a -- "$work/base-expected/sub" "$work/base-expected/fax.dcx" "$work/expected/c$copy/"; }
    for path in "${base_inputs[@]}"; do
      add "c$copy/$path"
      [ -z "${base_bad[$path]:-}" ] || bad[c$copy/$path]=1
    done
  done
  # Each row: the signal, whom it is sent to (the run alone, or its whole
  # process group, as a terminal sends it), and whether the run was started
  # with it ignored.
  local row
  for row in "INT run" "TERM run" "HUP run" "INT group" "TERM group" "HUP group" \
    "INT run ignored" "INT group ignored"; do
    # shellcheck disable=SC2086
    signal_row $row
  done
}

signal_row() {
  local sig=$1 to=$2 ignored=${3:-} dest=$work/dest-$1-$2${3:+-$3} err=$work/err status pid try count number
  local -a start=(env --default-signal)
  [ -z "$ignored" ] || start=(env "--ignore-signal=$sig")
  number=$(kill -l "$sig")
  local what="SIG$sig to the ${to}${ignored:+ (the signal ignored from the start)}"
  echo "signals: $what"
  # The signal must come while the run's jobs go on: where the run ended
  # first, it is started again and signalled sooner.
  local signalled=false k
  for try in 1 2 3 4; do
    rm -rf -- "$dest"
    setsid "${start[@]}" tarnconv-tree -j 2 "$work/src" "$dest" 2>"$err" &
    pid=$!
    run_groups=("$pid")
    count=$((RANDOM % (1000 / try) + 1))
    if wait_for_results "$dest" "$count" "$pid"; then
      # While it runs, its processes are found (else the check afterwards
      # would prove nothing).
      run_processes "$dest" "$pid"
      [ ${#run_pids[@]} -gt 1 ] || fail "$what: the run's processes are not found while it runs"
      for k in 1 2 3; do
        if [ "$to" = run ]; then kill "-$sig" "$pid" 2>/dev/null; else kill "-$sig" -- "-$pid" 2>/dev/null; fi
        # (Ignored, it is sent a few times.)
        [ -n "$ignored" ] || break
        sleep 0.05
      done
      wait "$pid"; status=$?
      run_groups=()
      [ -n "$ignored" ] || [ "$status" != 1 ] || continue # it ended before the signal came
      signalled=true
      break
    fi
    wait "$pid"
    run_groups=()
  done
  $signalled || { fail "$what: every run ended before the signal"; return; }
  if [ -n "$ignored" ]; then
    expect_status 1 "$status" "$what" "$err"
    check_tree "$work/src" "$dest" "$work/expected"
    ! grep -q 'no result' "$dest/MANIFEST.tsv" || fail "$what: 'no result' lines: $(grep 'no result' "$dest/MANIFEST.tsv" | head -c 400)"
    return
  fi
  expect_status $((128 + number)) "$status" "$what" "$err"
  run_processes "$dest" "$pid"
  [ ${#run_pids[@]} = 0 ] || fail "$what: processes of the run left after it ended: $(ps -o pid=,pgid=,args= -p "$(IFS=,; echo "${run_pids[*]}")" | head -c 600)"
  flock -n "$dest/.lock" true || fail "$what: DEST/.lock is still held after the run ended"
  [ -z "$(ls -A -- "$dest/.tarnconv-tree" 2>&1)" ] || fail "$what: the work folder holds: $(ls -A -- "$dest/.tarnconv-tree" | head -c 300)"
  check_lines "$work/src" "$dest" "$work/expected"
  run_tree "$err" "$work/src" "$dest"; status=$?
  expect_status 1 "$status" "$what: the run resumed" "$err"
  check_tree "$work/src" "$dest" "$work/expected"
}

# ---- links ------------------------------------------------------------------------

# snapshot DIR: every entry under DIR (DIR too) with its kind, size, time
# and mode.
snapshot() {
  snap=$(find "$1" -printf '%P\t%y\t%s\t%T@\t%m\n' | sort)
}

case_links() {
  links_in_source
  local row
  for row in parent deeper own own-converted own-failing manifest manifest-dangling lock lock-dangling work-folder; do
    links_in_dest "$row"
  done
  links_given_to_a_job
}

# Links and FIFOs under SOURCE are named and left alone; the run does not
# block on a FIFO.
links_in_source() {
  local src=$work/links-src dest=$work/links-dest err=$work/err status
  new_tree
  mkdir -p "$src/sub"
  put "$src" good.pcx pcx
  put "$src" sub/ok.pcx pcx
  ln -s good.pcx "$src/link.pcx"
  ln -s missing.pcx "$src/dangling.PCX"
  ln -s sub "$src/folder.dcx"
  ln -s sub "$src/folder-link"
  mkfifo "$src/fifo.pcx" "$src/sub/FIFO.DCX"
  notes=([link.pcx]="a symbolic link, not followed" [dangling.PCX]="a symbolic link, not followed"
    [folder.dcx]="a symbolic link, not followed" [fifo.pcx]="not a regular file, not converted"
    [sub/FIFO.DCX]="not a regular file, not converted")
  make_expected "$src" "$work/links-expected"
  timeout 60 tarnconv-tree "$src" "$dest" 2>"$err"; status=$?
  [ "$status" != 124 ] || fail "a FIFO in SOURCE: the run blocked"
  expect_status 0 "$status" "links and FIFOs in SOURCE" "$err"
  check_tree "$src" "$dest" "$work/links-expected"
  check_said_once "$err"
}

# links_in_dest ROW: a symbolic link in DEST where the run would write.
# Where an input's folder or one of its parents is a link, that input fails
# and the others convert; where the manifest, the lock or the work folder is
# one, the run does not start. Either way the link's target is not touched.
links_in_dest() {
  local row=$1 src=$work/ls-$1 dest=$work/ld-$1 target=$work/lt-$1 err=$work/err status
  local linked='' want_status=1 want
  new_tree
  mkdir -p "$src" "$dest" "$target"
  put "$src" top.pcx pcx
  echo keep >"$target/keep"
  cp -- "$sample" "$target/PAGE.TRN"
  case $row in
    parent | deeper)
      linked=sub/x.pcx
      [ "$row" = parent ] || linked=sub/deeper/x.pcx
      mkdir -p -- "$src/${linked%/*}"
      put "$src" "$linked" pcx
      ln -s -- "$target" "$dest/sub" ;;
    own | own-converted | own-failing)
      linked=a/x.pcx
      mkdir -p "$src/a" "$dest/a"
      if [ "$row" = own-failing ]; then bad_text "$src" a/x.pcx; else put "$src" a/x.pcx pcx; fi
      if [ "$row" = own-converted ]; then
        # Converted once; then its folder is a link, and the source changed.
        tarnconv-tree "$src" "$dest" 2>"$err" || fail "$row: the first run: $(cat "$err")"
        rm -r -- "$dest/a/x.pcx"
        touch -d '2020-01-02 03:04:05' "$src/a/x.pcx"
      fi
      ln -s -- "$target" "$dest/a/x.pcx"
      [ "$row" != own-failing ] || { want="'a/x.pcx': Invalid PCX/DCX header"; linked=; } ;;
    manifest | lock)
      local name=MANIFEST.tsv
      [ "$row" = manifest ] || name=.lock
      echo "not the program's" >"$target/file"
      ln -s -- "$target/file" "$dest/$name"
      want_status=2 want="'$dest/$name': a symbolic link, not followed" ;;
    manifest-dangling | lock-dangling)
      local name=MANIFEST.tsv
      [ "$row" = manifest-dangling ] || name=.lock
      ln -s -- "$target/missing" "$dest/$name"
      want_status=2 want="'$dest/$name': a symbolic link, not followed" ;;
    work-folder)
      # Leftovers of a run, as the run would remove them from its own.
      mkdir -p "$target/run-1-0123456789abcdef/J1/1"
      cp -- "$sample" "$target/run-1-0123456789abcdef/J1/1/PAGE.TRN"
      ln -s -- "$target" "$dest/.tarnconv-tree"
      want_status=2 want="'$dest/.tarnconv-tree': a symbolic link, not followed" ;;
  esac
  if [ -n "$linked" ]; then
    bad[$linked]=1
    want="'$linked': a symbolic link, not followed"
    want_message[$linked]=$want
  fi
  [ "$row" != own-failing ] || want_message[a/x.pcx]=$want
  local before
  snapshot "$target"; before=$snap
  run_tree "$err" "$src" "$dest"; status=$?
  expect_status "$want_status" "$status" "a link in DEST ($row)" "$err"
  [ "$(grep -cxF -- "tarnconv-tree: $want" "$err")" = 1 ] || fail "a link in DEST ($row): not said once: $want: $(cat "$err")"
  snapshot "$target"
  [ "$snap" = "$before" ] || fail "a link in DEST ($row): its target changed: $(diff <(echo "$before") <(echo "$snap"))"
  if [ "$want_status" = 2 ]; then
    [ ! -e "$dest/top.pcx" ] || fail "a link in DEST ($row): the run went on"
    return
  fi
  make_expected "$src" "$work/le-$row"
  check_lines "$src" "$dest" "$work/le-$row"
  [ -f "$dest/top.pcx/PAGE.TRN" ] || fail "a link in DEST ($row): the other input was not converted"
}

# A job given a path that is not a regular file (swapped in after the run
# listed SOURCE) converts nothing, says so in its result line, and does not
# block on a FIFO. Each row: what a.pcx is.
links_given_to_a_job() {
  local src=$work/job-src dest=$work/job-dest expected=$work/job-expected err=$work/err row path out status jobs
  mkdir -p "$src/real" "$dest/.tarnconv-tree" "$expected"
  cp -- "$sample" "$src/real/page.pcx"
  mkfifo "$src/real/fifo"
  cp -- "$sample" "$expected/page.pcx"
  (cd "$expected" && "$real_tarnconv" -q page.pcx) || fail "tarnconv alone failed on the sample"
  for row in regular link fifo link-to-fifo dangling-link link-on-the-way folder; do
    rm -rf -- "$src/a.pcx" "$src/lnk"
    path=a.pcx
    case $row in
      regular) cp -- "$sample" "$src/a.pcx" ;;
      link) ln -s real/page.pcx "$src/a.pcx" ;;
      fifo) mkfifo "$src/a.pcx" ;;
      link-to-fifo) ln -s real/fifo "$src/a.pcx" ;;
      dangling-link) ln -s missing.pcx "$src/a.pcx" ;;
      link-on-the-way) ln -s real "$src/lnk"; path=lnk/page.pcx ;;
      folder) mkdir "$src/a.pcx" ;;
    esac
    jobs=$work/job-work-$row
    mkdir "$jobs"
    out=$(cd "$dest/.tarnconv-tree" &&
      TARNCONV_TREE_WORK=$jobs timeout 10 tarnconv-tree --job=shared --seq=1 -- "$src/./$path" 2>"$err")
    status=$?
    [ "$status" != 124 ] || { fail "a job given a $row: blocked"; continue; }
    split_line "$out"
    [ ${#fields[@]} = 9 ] && [ "${fields[0]}" = tarnconv-tree-result ] && [ "${fields[1]}" = "$path" ] &&
      [ "${fields[8]}" = J1/1 ] || { fail "a job given a $row: result line '$out' $(cat "$err")"; continue; }
    if [ "$row" = regular ]; then
      [ "${fields[2]}" = 0 ] || fail "a job given a regular file: status ${fields[2]}: ${fields[6]}"
      [ "${fields[3]}"$'\t'"${fields[4]}" = "$(find "$src/a.pcx" -printf '%s\t%T@')" ] ||
        fail "a job given a regular file: size and time ${fields[3]} ${fields[4]}"
      [ "${fields[5]}" = "PAGE.TRN=$(stat -c %s -- "$expected/PAGE.TRN")" ] || fail "a job's files: ${fields[5]}"
      cmp -s -- "$expected/PAGE.TRN" "$jobs/J1/1/PAGE.TRN" || fail "a job's PAGE.TRN is not tarnconv's"
      continue
    fi
    [ "${fields[2]}" = 1 ] || fail "a job given a $row: status ${fields[2]}"
    [ "${fields[6]%\\n}" = "'$path': not a regular file" ] || fail "a job given a $row: message '${fields[6]}'"
    [ -z "${fields[5]}" ] || fail "a job given a $row: files ${fields[5]}"
    [ -z "$(ls -A -- "$jobs/J1/1" 2>/dev/null)" ] || fail "a job given a $row: left $(ls -A -- "$jobs/J1/1")"
  done
}

# ---- hostile paths ------------------------------------------------------------------

# What a shell or GNU parallel would run or replace, were a path given to
# them as code: parallel's replacement strings and perl expressions, command
# substitutions, quotes, a newline, a leading '-'.
# shellcheck disable=SC2016
hostile_parts=('{=system("cd;touch hostile-mark")=}' '{}' '{#}' '{.}' '{/}' '{%}' '{1}' '$(touch hostile-mark)'
  '$(cd;touch hostile-mark)' '`cd;touch hostile-mark`' "it's \"quoted\"" "';cd;touch hostile-mark;'"
  $'new\nline' '-d' '--' '*' '~' 'back\slash' ' ')

# make_hostile_tree SRC: a small tree with a failure and some of the names.
make_hostile_tree() {
  local src=$1 name
  new_tree
  mkdir -p -- "$src/sub" "$src/{"
  put "$src" top.pcx pcx
  put "$src" sub/a.pcx pcx
  put "$src" fax.dcx dcx
  # shellcheck disable=SC2016
  for name in '{}.pcx' '{/}.pcx' '$(cd;touch hostile-mark).pcx' '{=system("cd;touch hostile-mark")=}.pcx' \
    '-x.pcx' $'new\nline.pcx'; do
    put "$src" "$name" pcx
  done
  bad_text "$src" text.pcx
}

# The reference: the same tree converted from and into plain paths.
hostile_reference() {
  local err=$work/err
  make_hostile_tree "$work/plain/src"
  run_tree "$err" "$work/plain/src" "$work/plain/dest"; reference_status=$?
  sort -- "$err" >"$work/reference-err"
  # (Of each line, all but the time taken, and the source's time, which
  # other cases check.)
  cut -f1,2,4-7 -- "$work/plain/dest/MANIFEST.tsv" | sort >"$work/reference-manifest"
}

# same_as_reference DEST STATUS ERR WHAT: the run gave what the plain one
# gave, and ran nothing.
same_as_reference() {
  local dest=$1 status=$2 err=$3 what=$4 differences
  [ "$status" = "$reference_status" ] || fail "$what: status $status, not $reference_status: $(head -c 400 -- "$err")"
  differences=$(diff -r -x MANIFEST.tsv -x .lock -- "$work/plain/dest" "$dest" 2>&1 | head -c 1000)
  [ -z "$differences" ] || fail "$what: other folders: $differences"
  differences=$(cut -f1,2,4-7 -- "$dest/MANIFEST.tsv" 2>&1 | sort | diff -- "$work/reference-manifest" - | head -c 1000)
  [ -z "$differences" ] || fail "$what: another manifest: $differences"
  differences=$(sort -- "$err" | diff -- "$work/reference-err" - | head -c 1000)
  [ -z "$differences" ] || fail "$what: other messages: $differences"
  check_no_mark "$what"
}

check_no_mark() {
  local found
  found=$(find "$work" ${sshd_dir:+"$sshd_dir"} -name hostile-mark 2>/dev/null | head -c 400)
  [ ! -e "$PWD/hostile-mark" ] || found+=" $PWD/hostile-mark"
  [ -z "$found" ] || { fail "$1: a command in a path was run: $found"; rm -f -- "$PWD/hostile-mark"; find "$work" -name hostile-mark -delete; }
}

# place BASE PART: path=BASE/PART, its parent made ('{/}' is two folders).
place() {
  path=$1/$2
  mkdir -p -- "${path%/*}"
}

case_hostile() {
  local err=$work/err status part here
  hostile_reference
  here=$work/plain/src
  mkdir "$work/hl"
  for part in "${hostile_parts[@]}"; do
    # SOURCE and DEST named by the part; DEST and its parents made by the
    # run.
    place "$work/hs" "$part"; mv -- "$here" "$path"; here=$path
    local dest=$work/hd/$part/$part
    run_tree "$err" "$here" "$dest"; status=$?
    same_as_reference "$dest" "$status" "$err" "SOURCE and DEST named '$part'"
    # The same through links named by the part.
    local link_src link_dest folder
    place "$work/hl" "$part.source"; link_src=$path
    ln -s -- "$here" "$link_src"
    place "$work/hdl" "$part"; folder=$path
    mkdir -- "$folder"
    place "$work/hl" "$part.dest"; link_dest=$path
    ln -s -- "$folder" "$link_dest"
    run_tree "$err" "$link_src" "$link_dest"; status=$?
    same_as_reference "$folder" "$status" "$err" "links named '$part'"
  done
  # Relative paths that begin with '-': as ./-s, or after --.
  mkdir "$work/hr"
  mv -- "$here" "$work/hr/-s"; here=$work/hr/-s
  (cd "$work/hr" && tarnconv-tree ./-s ./-d 2>"$err"); status=$?
  same_as_reference "$work/hr/-d" "$status" "$err" "./-s ./-d"
  (cd "$work/hr" && tarnconv-tree -j 2 -- -s -e 2>"$err"); status=$?
  same_as_reference "$work/hr/-e" "$status" "$err" "-- -s -e"
  # Every part in one path.
  local all=$work/hc
  for part in "${hostile_parts[@]}"; do all+=/$part; done
  mkdir -p -- "$all"
  mv -- "$here" "$all/src"
  run_tree "$err" "$all/src" "$all/dest"; status=$?
  same_as_reference "$all/dest" "$status" "$err" "every part in one path"
}

# ---- limits and modes -----------------------------------------------------------------

case_limits() {
  limits_manifest
  limits_max_output
  limits_modes
  limits_as_nobody
}

# A manifest that cannot take every line (the file-size limit stands in for
# a full disk): said once, status 2, the manifest whole lines that are true,
# and the next run goes on from there.
limits_manifest() {
  local src=$work/lm-src dest=$work/lm-dest err=$work/err status i count
  new_tree
  mkdir -p -- "$src/m"
  for i in $(seq -w 1 200); do put "$src" "m/p$i.pcx" pcx; done
  make_expected "$src" "$work/lm-expected"
  # 8 KiB: each TRN file (under 3 KB) fits, and so do the result lines of a
  # job (their paths are short: 90 bytes a line, 64 lines 6 KB); the
  # manifest's 200 lines of 70 bytes do not.
  (trap '' XFSZ; ulimit -f 8; exec tarnconv-tree -j 2 "$src" "$dest") 2>"$err"; status=$?
  expect_status 2 "$status" "a manifest that cannot grow" "$err"
  count=$(grep -cxE -- "tarnconv-tree: '$dest/MANIFEST.tsv': (File too large|No space left on device)" "$err")
  [ "$count" = 1 ] || fail "a manifest that cannot grow: said $count times: $(head -c 600 -- "$err")"
  [ "$(wc -l <"$dest/MANIFEST.tsv")" -lt 200 ] || fail "a manifest that cannot grow: it grew"
  check_lines "$src" "$dest" "$work/lm-expected"
  run_tree "$err" "$src" "$dest"; status=$?
  expect_status 0 "$status" "the run after the manifest was full" "$err"
  check_tree "$src" "$dest" "$work/lm-expected"
}

# --max-output=SIZE: an input whose TRN files would be more fails and leaves
# no folder; the bound is on all of an input's pages together. Each row:
# the option's value and its bytes.
limits_max_output() {
  local src=$work/mo-src dest err=$work/err status row value bytes path total want file
  new_tree
  mkdir "$src"
  put "$src" p.pcx pcx
  put "$src" f.dcx dcx
  make_expected "$src" "$work/mo-expected"
  local -A trn_bytes=()
  for path in p.pcx f.dcx; do
    total=0
    for file in "$work/mo-expected/$path"/*.TRN; do total=$((total + $(stat -c %s -- "$file"))); done
    trn_bytes[$path]=$total
  done
  local p=${trn_bytes[p.pcx]} f=${trn_bytes[f.dcx]}
  for row in "$p $p" "$((p - 1)) $((p - 1))" "$f $f" "$((f - 1)) $((f - 1))" "2K 2048" "1M 1048576"; do
    value=${row% *} bytes=${row#* }
    dest=$work/mo-dest-$value
    run_tree "$err" --max-output="$value" "$src" "$dest"; status=$?
    read_latest "$dest/MANIFEST.tsv"
    want=0
    for path in p.pcx f.dcx; do
      split_line "${latest[$path]:-}"
      if [ "${trn_bytes[$path]}" -gt "$bytes" ]; then
        want=1
        [ "${fields[5]:-}" = 1 ] && [ "${fields[6]:-}" = "'$path': more than $value of TRN files" ] ||
          fail "--max-output=$value: $path: ${latest[$path]:-no line}"
        [ ! -e "$dest/$path" ] || fail "--max-output=$value: $path has a folder"
      else
        [ "${fields[5]:-}" = 0 ] || fail "--max-output=$value: $path: ${latest[$path]:-no line}"
        diff -r -- "$work/mo-expected/$path" "$dest/$path" >/dev/null || fail "--max-output=$value: $path: other files"
      fi
    done
    expect_status "$want" "$status" "--max-output=$value" "$err"
  done
}

# acl_of PATH: its owner, group, mode and ACL, as getfacl shows them (its
# first line, the name, left out).
acl_of() {
  if command -v getfacl >/dev/null; then
    acl=$(getfacl -p -- "$1" 2>&1 | sed 1d)
  else
    acl=$(stat -c '%U %G %A' -- "$1")
  fi
}

# as_user USER COMMAND...: COMMAND run as USER (self: as the test).
as_user() {
  local user=$1
  shift
  if [ "$user" = self ]; then
    "$@"
  else
    env HOME="$modes_home" TMPDIR="$modes_home" setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- "$@"
  fi
}

# scratch_folder: a new world-readable folder outside $work (which may be
# closed to other users), removed at the end.
scratch_folder() {
  folder=$(mktemp -d /tmp/tree_test_scratch.XXXXXX) || die "mktemp"
  scratch+=("$folder")
  chmod 755 -- "$folder"
}

# Folders and files made as mkdir and the shell make them: the umask, or a
# default ACL on DEST, decides. Each row: who runs, what DEST has (no ACL,
# a default ACL, or one set after a first run), and the umask.
limits_modes() {
  local -a rows=("self none 022" "self none 077" "self acl 077" "self acl-later 077")
  if $as_root; then
    rows+=("nobody none 077" "nobody acl 077" "nobody acl-later 022")
  else
    echo "SKIP: folders made by nobody: the test does not run as root"
  fi
  local have_acl=true
  command -v setfacl >/dev/null && command -v getfacl >/dev/null || have_acl=false
  scratch_folder
  local top=$folder row user kind mask n=0 base program src dest err status
  for row in "${rows[@]}"; do
    read -r user kind mask <<<"$row"
    if [ "$kind" != none ] && ! $have_acl; then echo "SKIP: $row: no setfacl and getfacl (Debian's acl)"; continue; fi
    n=$((n + 1))
    base=$top/$n src=$top/$n/src dest=$top/$n/dest err=$work/err program=$tree_program
    modes_home=$base/home
    mkdir -p "$base/home" "$src" "$dest"
    cp -- "$sample" "$src/top.pcx"
    if [ "$user" != self ]; then
      program=$base/tarnconv-tree
      cp -- "$tree_program" "$program"
      chmod -R a+rX -- "$base"
      chown nobody -- "$dest" "$base/home"
    fi
    if [ "$kind" = acl-later ]; then
      (umask "$mask"; as_user "$user" "$program" "$src" "$dest") 2>"$err" || fail "$row: the first run: $(cat "$err")"
    fi
    if [ "$kind" != none ] && ! setfacl -d -m u::rwx,g::rwx,o::---,m::rwx -- "$dest" 2>"$err"; then
      echo "SKIP: $row: no default ACL here: $(cat "$err")"
      continue
    fi
    mkdir -- "$src/a"
    cp -- "$sample" "$src/a/y.pcx"
    chmod -R a+rX -- "$src"
    (umask "$mask"; as_user "$user" "$program" "$src" "$dest") 2>"$err"; status=$?
    expect_status 0 "$status" "$row" "$err"
    # What mkdir and the shell make beside them.
    (umask "$mask"; as_user "$user" mkdir -- "$dest/made" "$dest/a/made") || fail "$row: mkdir failed"
    (umask "$mask"; as_user "$user" sh -c ': >"$1"' sh "$dest/a/made/file") || fail "$row: a file cannot be made"
    local compare made got
    for compare in "a made" "a/y.pcx a/made" "a/y.pcx/PAGE.TRN a/made/file"; do
      acl_of "$dest/${compare%% *}"; got=$acl
      acl_of "$dest/${compare#* }"; made=$acl
      [ "$got" = "$made" ] || fail "$row: ${compare%% *} is not made as ${compare#* } is: $got; not: $made"
    done
    if [ "$kind" != acl-later ]; then
      acl_of "$dest/top.pcx"; got=$acl
      acl_of "$dest/made"; made=$acl
      [ "$got" = "$made" ] || fail "$row: top.pcx is not made as mkdir makes a folder: $got; not: $made"
    fi
  done
}

# The whole small tree as nobody, the failures among it those of a user who
# may not write a folder.
limits_as_nobody() {
  $as_root || { echo "SKIP: a run as nobody: the test does not run as root"; return; }
  scratch_folder
  local base=$folder src=$folder/src dest=$folder/dest err=$work/err status
  modes_home=$base/home
  mkdir "$modes_home"
  cp -- "$tree_program" "$base/tarnconv-tree"
  new_tree
  make_tree "$src" 4
  unwritable_style=user
  make_expected "$src" "$work/nobody-expected"
  make_unwritable "$dest"
  unwritable_style=root
  chmod -R a+rX -- "$base"
  chown -R nobody -- "$dest" "$modes_home"
  as_user nobody "$base/tarnconv-tree" -j 2 "$src" "$dest" 2>"$err"; status=$?
  expect_status 1 "$status" "a tree as nobody" "$err"
  check_tree "$src" "$dest" "$work/nobody-expected"
  check_said_once "$err"
}

# ---- several machines -----------------------------------------------------------

sshd_dir=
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
  sshd_to_stop=$sshd_dir
}

# No copy of an input and no TRN file left on the hosts (their home is the
# ssh server's).
check_hosts_clean() {
  local left
  left=$(find "$sshd_dir/home" -type f \( -iname '*.pcx' -o -iname '*.dcx' -o -name '*.TRN' \) 2>&1 | head -c 400)
  [ -z "$left" ] || fail "$1: left on the hosts: $left"
}

case_hosts() {
  command -v rsync >/dev/null || { echo "SKIP: --transfer needs rsync (Debian's package rsync)"; exit 77; }
  start_sshd
  local src=$work/src err=$work/err status log
  # The hosts run the built tarnconv-tree through a script that logs which
  # login ran each job. The script finds the log and the program beside its
  # own folder, so that no path goes into it.
  log=$sshd_dir/tree-hosts.log
  sshd_files+=("$sshd_dir/bin/tarnconv-tree" "$sshd_dir/bin2/tarnconv-tree" "$sshd_dir/tree-program" "$log")
  ln -sf -- "$tree_program" "$sshd_dir/tree-program"
  cat >"$sshd_dir/bin/tarnconv-tree" <<'EOF'
#!/bin/sh
here=${0%/*}
case ${1:-} in --job=*) echo "${TREE_HOST:-?}" >>"$here/../tree-hosts.log" ;; esac
exec "$here/../tree-program" "$@"
EOF
  chmod +x "$sshd_dir/bin/tarnconv-tree"
  # The logins: tree-a and tree-b on the server's first port (a login to
  # each tells the script which one it is), tree-c on its second. GNU
  # parallel and rsync run the ssh on the path: one that reads the
  # configuration beside it, so that the hosts file names only the hosts.
  local ssh_bin=$work/ssh-bin
  mkdir "$ssh_bin"
  ln -s -- "$(command -v ssh)" "$ssh_bin/real-ssh"
  cat >"$ssh_bin/ssh" <<'EOF'
#!/bin/sh
exec "${0%/*}/real-ssh" -F "${0%/*}/ssh_config" "$@"
EOF
  chmod +x "$ssh_bin/ssh"
  cat >"$ssh_bin/ssh_config" <<EOF
Host tree-a
  SetEnv TREE_HOST=a
Host tree-b
  SetEnv TREE_HOST=b
Host tree-c
  Port $(cat "$sshd_dir/port2")
Host *
Include $sshd_dir/ssh_config
EOF
  export PATH=$ssh_bin:$PATH
  printf '4/tree-a\n4/tree-b\n' >"$work/hosts"
  # This machine's tarnconv-tree, were a job run here, says so and fails.
  local here=$work/here
  mkdir "$here"
  printf '#!/bin/sh\necho "a job ran on this machine: $*" >>"${0%%/*}/ran-here"\nexit 99\n' >"$here/tarnconv-tree"
  chmod +x "$here/tarnconv-tree"
  # A smaller tree, every kind of name still in it: a job costs several ssh
  # logins, each a shell start on the host.
  make_tree "$src" 4
  make_expected "$src" "$work/expected"
  local mode dest
  local -a options
  for mode in shared transfer; do
    dest=$work/dest-$mode
    make_unwritable "$dest"
    : >"$log"
    options=(--hosts "$work/hosts")
    [ "$mode" = shared ] || options+=(--transfer)
    PATH=$here:$PATH "$tree_program" "${options[@]}" "$src" "$dest" 2>"$err"; status=$?
    expect_status 1 "$status" "$mode folders over two logins" "$err"
    check_tree "$src" "$dest" "$work/expected"
    check_said_once "$err"
    grep -qx a "$log" && grep -qx b "$log" || fail "$mode: the jobs did not run on both logins"
    check_hosts_clean "$mode"
  done
  # Hostile paths for SOURCE and DEST, in both modes.
  hostile_reference
  local all=$work/hc part
  for part in "${hostile_parts[@]}"; do all+=/$part; done
  mkdir -p -- "$all"
  mv -- "$work/plain/src" "$all/src"
  for mode in shared transfer; do
    options=(--hosts "$work/hosts")
    [ "$mode" = shared ] || options+=(--transfer)
    PATH=$here:$PATH "$tree_program" "${options[@]}" "$all/src" "$all/dest-$mode" 2>"$err"; status=$?
    same_as_reference "$all/dest-$mode" "$status" "$err" "$mode: every hostile part in one path"
    # The same again converts only the failures (on this small tree: in
    # --transfer mode each input is a job of several ssh logins).
    local before after
    before=$(wc -l <"$all/dest-$mode/MANIFEST.tsv")
    PATH=$here:$PATH "$tree_program" "${options[@]}" "$all/src" "$all/dest-$mode" 2>"$err"; status=$?
    expect_status 1 "$status" "$mode: the second run" "$err"
    after=$(wc -l <"$all/dest-$mode/MANIFEST.tsv")
    [ $((after - before)) = ${#bad[@]} ] ||
      fail "$mode: the second run converted $((after - before)) inputs, not the ${#bad[@]} failures"
    check_hosts_clean "$mode, hostile paths"
  done
  [ ! -e "$here/ran-here" ] || fail "jobs ran on this machine: $(head -c 300 -- "$here/ran-here")"
  # A host without tarnconv-tree, and one with another version: named,
  # status 2, no job run.
  printf '2/tree-a\n1/tree-c\n' >"$work/hosts"
  : >"$log"
  run_tree "$err" --hosts "$work/hosts" "$src" "$work/dest-c"; status=$?
  expect_status 2 "$status" "a host without tarnconv-tree" "$err"
  grep -q "host '[^']*tree-c': no tarnconv-tree on its path" "$err" ||
    fail "the host without tarnconv-tree is not named: $(cat "$err")"
  cat >"$sshd_dir/bin2/tarnconv-tree" <<'EOF'
#!/bin/sh
case ${1:-} in --probe=*) echo "version tarnconv-tree 0.9" ;; *) echo "tarnconv-tree 0.9" ;; esac
EOF
  chmod +x "$sshd_dir/bin2/tarnconv-tree"
  run_tree "$err" --hosts "$work/hosts" --transfer "$src" "$work/dest-c"; status=$?
  expect_status 2 "$status" "a host with another tarnconv-tree" "$err"
  grep -q "tree-c.*0\.9" "$err" || fail "the host with another version is not named: $(cat "$err")"
  [ ! -s "$log" ] || fail "jobs ran although a host check failed"
  [ -z "$(find "$work/dest-c" -mindepth 1 -path "$work/dest-c/.tarnconv-tree" -prune -o -type d -print)" ] &&
    [ -z "$(ls -A -- "$work/dest-c/.tarnconv-tree" 2>/dev/null)" ] || fail "a host check failed but folders were made"
}

"case_$case_name"
[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "tree_test $case_name: passed"
