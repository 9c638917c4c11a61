#!/usr/bin/env bash
# Stops the Podman service that podman-up.sh started, if any, after removing
# the containers it holds (their monitors outlive the service otherwise), and
# removes its storage.
set -uo pipefail

state=${QBK_STATE:?set QBK_STATE to the folder podman-up.sh used}
dir=$state/podman
sockdir=$(cat "$state/podman.sockdir" 2>/dev/null)
rm -f "$state/podman.sockdir"
pidfile=$state/podman.pid
if [ ! -f "$pidfile" ]; then
  [ -z "$sockdir" ] || rm -rf "$sockdir"
  exit 0
fi
pid=$(cat "$pidfile")
rm -f "$pidfile"
host=unix://$sockdir/podman.sock
if kill -0 "$pid" 2>/dev/null; then
  containers=$(DOCKER_HOST=$host docker ps -aq 2>/dev/null)
  [ -z "$containers" ] || DOCKER_HOST=$host docker rm -f $containers >/dev/null 2>&1
  kill -TERM "$pid"
  for _ in $(seq 1 60); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "podman-down: the service did not stop within 30 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null
  fi
fi
# Monitors of containers that could not be removed name the folder.
pkill -KILL -f "$dir/" 2>/dev/null
awk '{print $5}' /proc/self/mountinfo | grep "^$dir/" | sort -r | xargs -r umount -l
rm -rf "$dir"
[ -z "$sockdir" ] || rm -rf "$sockdir"
echo "podman-down: podman stopped"
exit 0
