#!/usr/bin/env bash
# Starts a local Docker Engine unless one already answers on the default
# socket. Containers get loopback only: no bridge, no iptables rules.
# Writes the PID of a dockerd it started to $QBK_STATE/dockerd.pid so that
# engine-down.sh stops only what this script started.
set -euo pipefail

state=${QBK_STATE:?set QBK_STATE to a folder for the PID file and the log}
mkdir -p "$state"
sock=/var/run/docker.sock

answers() { curl -sf --max-time 5 --unix-socket "$sock" http://localhost/_ping >/dev/null 2>&1; }

if answers; then
  echo "engine-up: an engine already answers on $sock"
  exit 0
fi

echo "engine-up: starting dockerd (log: $state/dockerd.log)"
dockerd --bridge=none --iptables=false --ip-forward=false --ip-masq=false \
  --host "unix://$sock" >"$state/dockerd.log" 2>&1 &
echo $! >"$state/dockerd.pid"

for _ in $(seq 1 120); do
  if answers; then
    echo "engine-up: dockerd answers"
    exit 0
  fi
  if ! kill -0 "$(cat "$state/dockerd.pid")" 2>/dev/null; then
    echo "engine-up: dockerd exited; its log follows" >&2
    tail -n 40 "$state/dockerd.log" >&2
    exit 1
  fi
  sleep 0.5
done
echo "engine-up: dockerd did not answer within 60 s; its log follows" >&2
tail -n 40 "$state/dockerd.log" >&2
exit 1
