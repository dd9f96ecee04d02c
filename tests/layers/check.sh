#!/usr/bin/env bash
# The relay core's folders depend one way: records <- store <- devices, cloud <- engine. A module belongs to
# the folder of its source (header-only modules to records); a file may include modules of its own folder
# and of the folders below it, never devices and cloud from each other.
set -euo pipefail
core=${1:?usage: check.sh <libs/proxy-core>}
declare -A layer_of allowed
allowed[records]="records"
allowed[store]="records store"
allowed[devices]="records store devices"
allowed[cloud]="records store cloud"
allowed[engine]="records store devices cloud engine"
while IFS= read -r src; do
  rel=${src#"$core/src/"}
  layer=${rel%%/*}
  module=${rel#*/}
  layer_of[${module%.cpp}]=$layer
done < <(find "$core/src" -name '*.cpp')
module_layer() { echo "${layer_of[$1]:-records}"; }

status=0
check_file() {  # file, its layer
  local file=$1 layer=$2 inc
  while IFS= read -r inc; do
    local l; l=$(module_layer "$inc")
    if [[ " ${allowed[$layer]} " != *" $l "* ]]; then
      echo "$file ($layer) includes proxy_core/$inc.hpp ($l)"
      status=1
    fi
  done < <(grep -ho '#include "proxy_core/[a-z_/]*\.hpp"' "$file" | sed -E 's|#include "proxy_core/(.*)\.hpp"|\1|')
}
while IFS= read -r f; do
  rel=${f#"$core/src/"}
  check_file "$f" "${rel%%/*}"
done < <(find "$core/src" -name '*.cpp' -o -name '*.hpp')
while IFS= read -r h; do
  module=${h#"$core/include/proxy_core/"}
  module=${module%.hpp}
  check_file "$h" "$(module_layer "$module")"
done < <(find "$core/include/proxy_core" -name '*.hpp')
[ $status -eq 0 ] && echo "layers: ok"
exit $status
