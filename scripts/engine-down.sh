#!/usr/bin/env bash
# Stops the dockerd that engine-up.sh started, if any; an engine that was
# already running is left alone.
set -uo pipefail

state=${QBK_STATE:?set QBK_STATE to the folder engine-up.sh used}
pidfile=$state/dockerd.pid
[ -f "$pidfile" ] || exit 0
pid=$(cat "$pidfile")
rm -f "$pidfile"
if kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid"
  for _ in $(seq 1 60); do
    kill -0 "$pid" 2>/dev/null || { echo "engine-down: dockerd stopped"; exit 0; }
    sleep 0.5
  done
  echo "engine-down: dockerd did not stop within 30 s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null
fi
exit 0
