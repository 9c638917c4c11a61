#!/usr/bin/env bash
# Fails when a production source file includes a header of a layer above its
# own. The layers, lowest first; a folder may include its own headers and
# those of the layers below it. Tests (*_test.cc) may reach anywhere; test
# support (testing/) lies above every layer, so no shipped file includes it.
set -euo pipefail
cd "$(dirname "$0")/.."
order=(util log engine pack cache auth context steps script settings declare app testing)
rank() {
  local i
  for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
bad=0
while IFS= read -r file; do
  from=$(cut -d/ -f2 <<<"$file")
  a=$(rank "$from")
  if [ "$a" -lt 0 ]; then
    echo "check-layers: $file lies in a folder that is not a layer" >&2
    bad=1
    continue
  fi
  while IFS= read -r line; do
    to=$(sed -E 's/^#include "([a-z_]+)\/.*/\1/' <<<"$line")
    b=$(rank "$to")
    if [ "$b" -lt 0 ] || [ "$b" -gt "$a" ]; then
      echo "check-layers: $file: $line reaches up from $from to $to" >&2
      bad=1
    fi
  done < <(grep -E '^#include "[a-z_]+/' "$file" || true)
done < <(find src -mindepth 2 -name '*.h' -o -mindepth 2 -name '*.cc' | grep -v -E '_test\.cc$' | sort)
if [ "$bad" -ne 0 ]; then
  echo "check-layers: the layers, lowest first: ${order[*]}" >&2
  exit 1
fi
echo "check-layers: every include follows the layers (${order[*]})"
