#!/usr/bin/env bash
# Starts a local Docker Engine unless one already answers on the default
# socket. Containers get loopback only: no bridge, no iptables rules.
# Writes the PID of a dockerd it started to $QBK_STATE/dockerd.pid so that
# engine-down.sh stops only what this script started. A dockerd it starts
# also listens with TLS on 127.0.0.1:$QBK_TLS_PORT (default 2376), with
# certificates made for the tests; $QBK_STATE/engine.env then names them
# (QBK_TEST_TLS_HOST, QBK_TEST_TLS_DIR). QBK_TLS_PORT=none: no TCP listener
# (only the tests need one; the port may be another program's).
set -euo pipefail

state=${QBK_STATE:?set QBK_STATE to a folder for the PID file and the log}
mkdir -p "$state"
sock=/var/run/docker.sock

answers() { curl -sf --max-time 5 --unix-socket "$sock" http://localhost/_ping >/dev/null 2>&1; }

if answers; then
  echo "engine-up: an engine already answers on $sock"
  exit 0
fi

tls_port=${QBK_TLS_PORT:-2376}
tls=()
if [ "$tls_port" != none ]; then
  "$(dirname "$0")/make-test-certs.sh" "$state/tls"
  tls=(--host "tcp://127.0.0.1:$tls_port" --tlsverify --tlscacert "$state/tls/ca.pem"
    --tlscert "$state/tls/server-cert.pem" --tlskey "$state/tls/server-key.pem")
fi
echo "engine-up: starting dockerd (log: $state/dockerd.log)"
dockerd --bridge=none --iptables=false --ip-forward=false --ip-masq=false \
  --host "unix://$sock" "${tls[@]}" >"$state/dockerd.log" 2>&1 &
echo $! >"$state/dockerd.pid"
if [ "$tls_port" != none ]; then
  cat >"$state/engine.env" <<ENV
export QBK_TEST_TLS_HOST=tcp://127.0.0.1:$tls_port
export QBK_TEST_TLS_DIR=$state/tls
ENV
fi

# An engine that was stopped uncleanly spends its start removing what it
# left (one line of its log each): it is waited for as long as its log
# grows, at most 15 minutes; one that says nothing for 60 s has failed.
quiet_since=$SECONDS
last_size=0
while ((SECONDS < 900)); do
  if answers; then
    echo "engine-up: dockerd answers"
    exit 0
  fi
  if ! kill -0 "$(cat "$state/dockerd.pid")" 2>/dev/null; then
    echo "engine-up: dockerd exited; its log follows" >&2
    tail -n 40 "$state/dockerd.log" >&2
    exit 1
  fi
  size=$(stat -c %s "$state/dockerd.log" 2>/dev/null || echo 0)
  if ((size > last_size)); then
    last_size=$size
    quiet_since=$SECONDS
  elif ((SECONDS - quiet_since > 60)); then
    break
  fi
  sleep 0.5
done
echo "engine-up: dockerd did not answer (its log stayed still for 60 s, or 15 minutes passed); its log follows" >&2
tail -n 40 "$state/dockerd.log" >&2
exit 1
