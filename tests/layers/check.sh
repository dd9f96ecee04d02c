#!/usr/bin/env bash
# The relay core's layers depend one way: records <- store <- devices, cloud <- engine. A file of a layer may
# include headers of its own layer and of the layers below it, never devices and cloud from each other.
set -euo pipefail
core=${1:?usage: check.sh <libs/proxy-core>}
declare -A allowed
allowed[records]="records"
allowed[store]="records store"
allowed[devices]="records store devices"
allowed[cloud]="records store cloud"
allowed[engine]="records store devices cloud engine"

status=0
for layer in "${!allowed[@]}"; do
  while IFS= read -r f; do
    while IFS= read -r l; do
      if [[ " ${allowed[$layer]} " != *" $l "* ]]; then
        echo "$f ($layer) includes a header of $l"
        status=1
      fi
    done < <(grep -ho '#include "proxy_core/[a-z_]*/' "$f" | sed -E 's|#include "proxy_core/([a-z_]*)/|\1|')
  done < <(find "$core/$layer" -name '*.cpp' -o -name '*.hpp')
done
[ $status -eq 0 ] && echo "layers: ok"
exit $status
