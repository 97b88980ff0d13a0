#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails on an include that runs back up the layering: each folder of the
# program includes only itself and the folders listed for it, which lie
# below it. The program's folders, bottom first:
#   platform, trn, page, input | output, convert, driver, tree;
# tools/ (trn2pbm) stands on trn and platform alone.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
declare -A allowed=(
  [platform]="platform"
  [trn]="trn platform"
  [page]="page trn platform"
  [input]="input page trn platform"
  [output]="output page trn platform"
  [convert]="convert input output page trn platform"
  [driver]="driver convert input output page trn platform"
  [tools]="tools trn platform"
  [tree]="tree driver convert input output page trn platform"
)
bad=0
for folder in "${!allowed[@]}"; do
  [ -d "$folder" ] || continue
  while IFS=: read -r file _ included; do
    target=${included%%/*}
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "$file includes $included: $folder/ may include only ${allowed[$folder]}"
      bad=1
    fi
  done < <(grep -HnoE '^#include "[^"]+"' "$folder"/*.h "$folder"/*.cpp 2>/dev/null |
           sed -E 's/^([^:]+):[0-9]+:#include "(.*)"$/\1::\2/' | sed 's/::/:x:/')
done
[ $bad -eq 0 ] && echo "includes follow the layering"
exit $bad
