#!/usr/bin/env bash
# The desktop program's layers depend one way: core <- commands, updater, reports <- app; shell <- app, and the
# shell knows nothing of the others (it takes the dispatcher as a function). A file of a layer may include
# headers of its own layer and of the layers it builds on, except that a command file includes no other command
# file's header.
set -euo pipefail
app=${1:?usage: desktop.sh <apps/desktop/backend>}
declare -A allowed
allowed[core]="core"
allowed[commands]="core commands"
allowed[updater]="core updater"
allowed[reports]="core reports"
allowed[shell]="shell"
allowed[app]="core commands updater reports shell app"

status=0
for layer in "${!allowed[@]}"; do
  while IFS= read -r f; do
    own=${f##*/}; own=${own%.*}
    while IFS= read -r inc; do
      l=${inc%%/*} base=${inc#*/}
      if [[ " ${allowed[$layer]} " != *" $l "* ]]; then
        echo "$f ($layer) includes desktop/$inc.hpp ($l)"
        status=1
      fi
      # One page's commands never call another's: what two of them share lives in core. Only the table
      # (commands.cpp) knows them all.
      if [ "$layer" = commands ] && [ "$l" = commands ] && [ "$base" != "$own" ] && [ "$own" != commands ]; then
        echo "$f (commands) includes desktop/$inc.hpp of another command file"
        status=1
      fi
    done < <(grep -ho '#include "desktop/[a-z_]*/[a-z_]*\.hpp"' "$f" | sed -E 's|#include "desktop/(.*)\.hpp"|\1|')
  done < <(find "$app/$layer" -name '*.cpp' -o -name '*.hpp')
done
[ $status -eq 0 ] && echo "layers: ok"
exit $status
