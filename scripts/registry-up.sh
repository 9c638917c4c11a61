#!/usr/bin/env bash
# Starts Debian's docker-registry on 127.0.0.1 with htpasswd authentication
# for the tests, under $QBK_STATE. Writes the address and a fresh password to
# $QBK_STATE/registry.env (QBK_TEST_REGISTRY, QBK_TEST_REGISTRY_USER,
# QBK_TEST_REGISTRY_PASSWORD) and the registry's PID to registry.pid.
set -euo pipefail

state=${QBK_STATE:?set QBK_STATE to a folder for the registry}
# The first free port from $QBK_REGISTRY_PORT (default 5000) on.
first=${QBK_REGISTRY_PORT:-5000}
port=$first
# curl exits with 7 when nothing listens.
while curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; [ $? -ne 7 ]; do
  port=$((port + 1))
  if [ "$port" -ge $((first + 100)) ]; then
    echo "registry-up: no free port in $first..$port" >&2
    exit 1
  fi
done
user=quillbeck
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mkdir -p "$state/registry-data"
htpasswd -Bbn "$user" "$password" >"$state/htpasswd"
cat >"$state/registry.yml" <<YAML
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $state/registry-data
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
auth:
  htpasswd:
    realm: quillbeck-test
    path: $state/htpasswd
YAML
docker-registry serve "$state/registry.yml" >"$state/registry.log" 2>&1 &
echo $! >"$state/registry.pid"
cat >"$state/registry.env" <<ENV
export QBK_TEST_REGISTRY=127.0.0.1:$port
export QBK_TEST_REGISTRY_USER=$user
export QBK_TEST_REGISTRY_PASSWORD=$password
ENV
for _ in $(seq 1 60); do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$port/v2/" || true)
  if [ "$code" = 401 ]; then
    echo "registry-up: registry answers on 127.0.0.1:$port"
    exit 0
  fi
  sleep 0.5
done
echo "registry-up: the registry did not answer within 30 s; its log follows" >&2
tail -n 20 "$state/registry.log" >&2
exit 1
