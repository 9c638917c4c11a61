#!/usr/bin/env bash
# Stops the registry that registry-up.sh started.
set -uo pipefail
state=${QBK_STATE:?set QBK_STATE to the folder registry-up.sh used}
[ -f "$state/registry.pid" ] || exit 0
pid=$(cat "$state/registry.pid")
rm -f "$state/registry.pid"
kill -TERM "$pid" 2>/dev/null && for _ in $(seq 1 40); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.25
done
kill -KILL "$pid" 2>/dev/null
exit 0
