#!/usr/bin/env bash
# Starts Podman's Docker-compatible API service for the tests, as root, with
# everything of its own under $QBK_STATE/podman: socket, storage (the vfs
# driver), run and temporary folders, and two settings files passed through
# CONTAINERS_CONF and CONTAINERS_REGISTRIES_CONF:
#   - containers get loopback only (the default network of the compatible
#     API is defined with CNI's loopback plugin alone) and open-file and
#     process limits within this machine's hard limits (Podman's defaults exceed them on
#     some machines, and then every container start fails with "error
#     setting rlimit");
#   - the test registry ($QBK_TEST_REGISTRY, from registry-up.sh) and the
#     tests' stand-in registry (127.0.0.1:$QBK_TEST_STANDIN_PORT) are
#     reached over plain HTTP.
# Writes the service's PID to $QBK_STATE/podman.pid and the socket to
# $QBK_STATE/podman.env (QBK_PODMAN_HOST, and QBK_PODMAN_CLI for the podman
# command line on the same storage), then builds the test image in it.
set -euo pipefail
cd "$(dirname "$0")/.."

state=${QBK_STATE:?set QBK_STATE to a folder for the PID file and the log}
dir=$state/podman
mkdir -p "$dir"
# The socket has a folder of its own that members of the docker group may
# enter (they reach this engine as they reach dockerd); the state folder
# stays closed.
sockdir=$(mktemp -d /tmp/quillbeck-podman.XXXXXX)
echo "$sockdir" >"$state/podman.sockdir"
if getent group docker >/dev/null; then chgrp docker "$sockdir" && chmod 0710 "$sockdir"; fi
sock=$sockdir/podman.sock
host=unix://$sock

# The hard limit of this shell, at most CAP: the service lowers its own
# process limit to 32768, and a container cannot be given more than the
# service has.
limit() {
  local hard
  hard=$(ulimit -H "$1")
  if [ "$hard" = unlimited ] || [ "$hard" -gt "$2" ]; then hard=$2; fi
  echo "$hard"
}
nofile=$(limit -n 1048576)
nproc=$(limit -u 32768)
cat >"$dir/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
netns = "none"

[network]
network_backend = "cni"
network_config_dir = "$dir/networks"

[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
CONF
# The compatible API gives a container the default network unless it asks
# for another; here that network sets up the loopback device alone.
mkdir -p "$dir/networks"
cat >"$dir/networks/podman.conflist" <<JSON
{"cniVersion": "0.4.0", "name": "podman", "plugins": [{"type": "loopback"}]}
JSON
{
  echo 'unqualified-search-registries = []'
  if [ -n "${QBK_TEST_REGISTRY:-}" ]; then
    printf '\n[[registry]]\nlocation = "%s"\ninsecure = true\n' "$QBK_TEST_REGISTRY"
  fi
  # The tests' stand-in registry, which records the credentials it is sent.
  if [ -n "${QBK_TEST_STANDIN_PORT:-}" ]; then
    printf '\n[[registry]]\nlocation = "127.0.0.1:%s"\ninsecure = true\n' "$QBK_TEST_STANDIN_PORT"
  fi
} >"$dir/registries.conf"

export CONTAINERS_CONF=$dir/containers.conf
export CONTAINERS_REGISTRIES_CONF=$dir/registries.conf
echo "podman-up: starting podman system service (log: $dir/service.log)"
podman --root "$dir/root" --runroot "$dir/run" --tmpdir "$dir/tmp" --storage-driver vfs \
  system service --time=0 "$host" >"$dir/service.log" 2>&1 &
echo $! >"$state/podman.pid"
cat >"$state/podman.env" <<ENV
export QBK_PODMAN_HOST=$host
# The podman command line on the same storage and settings, for benchmarks.
export CONTAINERS_CONF=$CONTAINERS_CONF
export CONTAINERS_REGISTRIES_CONF=$CONTAINERS_REGISTRIES_CONF
export QBK_PODMAN_CLI="podman --root $dir/root --runroot $dir/run --tmpdir $dir/tmp --storage-driver vfs"
ENV

answers() { curl -sf --max-time 5 --unix-socket "$sock" http://localhost/_ping >/dev/null 2>&1; }
for _ in $(seq 1 120); do
  if answers; then
    if getent group docker >/dev/null; then chgrp docker "$sock" && chmod 0660 "$sock"; fi
    echo "podman-up: podman answers on $host"
    DOCKER_HOST=$host scripts/test-image.sh
    exit 0
  fi
  if ! kill -0 "$(cat "$state/podman.pid")" 2>/dev/null; then
    echo "podman-up: the service exited; its log follows" >&2
    tail -n 40 "$dir/service.log" >&2
    exit 1
  fi
  sleep 0.5
done
echo "podman-up: the service did not answer within 60 s; its log follows" >&2
tail -n 40 "$dir/service.log" >&2
exit 1
