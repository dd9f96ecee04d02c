#!/usr/bin/env bash
# The desktop program's folders depend one way: core <- commands, updater, reports <- app; shell <- app, and the
# shell knows nothing of the others (it takes the dispatcher as a function). A header belongs to the folder of
# the source with its name (a header without one to core); a file may include headers of its own folder and of
# the folders it builds on, except that a command file includes no other command file's header.
set -euo pipefail
app=${1:?usage: desktop.sh <apps/desktop/backend>}
declare -A layer_of allowed
allowed[core]="core"
allowed[commands]="core commands"
allowed[updater]="core updater"
allowed[reports]="core reports"
allowed[shell]="shell"
allowed[app]="core commands updater reports shell app"
while IFS= read -r src; do
  rel=${src#"$app/src/"}
  layer=${rel%%/*}
  [ -n "${allowed[$layer]:-}" ] || { echo "$src: no such layer '$layer'"; exit 1; }
  base=${src##*/}; layer_of[${base%.*}]=$layer
done < <(find "$app/src" -mindepth 2 -name '*.cpp')

status=0
check_file() {  # file, its layer
  local file=$1 layer=$2 inc
  local own=${file##*/}; own=${own%.*}
  while IFS= read -r inc; do
    local base=${inc##*/}
    local l=${layer_of[$base]:-core}
    if [[ " ${allowed[$layer]} " != *" $l "* ]]; then
      echo "$file ($layer) includes desktop/$inc.hpp ($l)"
      status=1
    fi
    # One page's commands never call another's: what two of them share lives in core. Only the table
    # (commands.cpp) knows them all.
    if [ "$layer" = commands ] && [ "$l" = commands ] && [ "$base" != "$own" ] && [ "$own" != commands ]; then
      echo "$file (commands) includes desktop/$inc.hpp of another command file"
      status=1
    fi
  done < <(grep -ho '#include "desktop/[a-z_/]*\.hpp"' "$file" | sed -E 's|#include "desktop/(.*)\.hpp"|\1|')
}
if [ -n "$(find "$app/src" -maxdepth 1 -name '*.cpp')" ]; then
  echo "sources directly in $app/src: each belongs in the folder of its part"
  status=1
fi
while IFS= read -r f; do
  rel=${f#"$app/src/"}
  check_file "$f" "${rel%%/*}"
done < <(find "$app/src" -mindepth 2 -name '*.cpp' -o -mindepth 2 -name '*.hpp')
while IFS= read -r h; do
  base=${h##*/}; base=${base%.hpp}
  check_file "$h" "${layer_of[$base]:-core}"
done < <(find "$app/include/desktop" -name '*.hpp')
[ $status -eq 0 ] && echo "layers: ok"
exit $status
