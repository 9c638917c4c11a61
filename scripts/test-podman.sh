#!/usr/bin/env bash
# The engine and whole-tool tests of build/ against Podman's
# Docker-compatible service, with a registry and a stand-in registry port of
# their own, so that this pass runs beside the one against dockerd; the
# docker CLI, pointed at Podman, stays the checker. Left out: the TLS
# listener and the engine of the test's own (both dockerd's), and the killed
# registries (the engine's retry schedule: once is enough). The tests that
# $QBK_SERIAL_TESTS matches run alone, after the others.
#
# Run by test.sh, with its QBK_STATE; starts what it needs and stops it
# again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
state=${QBK_STATE:?set QBK_STATE to the folder of test.sh}
serial=${QBK_SERIAL_TESTS:?set QBK_SERIAL_TESTS to the tests that run alone}
registry_state=$state/podman-registry
mkdir -p "$registry_state"
trap '"$root/scripts/podman-down.sh"; QBK_STATE=$registry_state "$root/scripts/registry-down.sh"' EXIT
QBK_STATE=$registry_state QBK_REGISTRY_PORT=${QBK_PODMAN_REGISTRY_PORT:-5100} scripts/registry-up.sh
. "$registry_state/registry.env"
export QBK_TEST_STANDIN_PORT=${QBK_PODMAN_STANDIN_PORT:-5098}
scripts/podman-up.sh
. "$state/podman.env"
export DOCKER_HOST=$QBK_PODMAN_HOST
unset QBK_TEST_TLS_HOST QBK_TEST_TLS_DIR
scripts/tool-image.sh build/quillbeck
cd build
rc=0
ctest --output-on-failure --timeout 600 -j2 -L "engine|registry" -E "Tls|KilledMid|$serial" || rc=1
ctest --output-on-failure --timeout 600 -L "engine|registry" -R "$serial" -E "Tls|KilledMid" || rc=1
exit "$rc"
