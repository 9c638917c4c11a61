#!/usr/bin/env bash
# Run steps against Podman's Docker-compatible service, beside `podman run`
# on the same storage, measured in the same run:
#   1. a run step of `true`                  vs  podman run --rm IMAGE true
#   2. a run step printing 2,000,000 lines, at -v 1 and at -v 2 (standard
#      error to a file)                      vs  podman run --rm IMAGE seq ... >file
#   3. peak memory of 2.
# Needs the service of scripts/podman-up.sh: source $QBK_STATE/podman.env.
#   bench/podman.sh [path/to/quillbeck]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qbk=${1:-$here/../build/quillbeck}
: "${QBK_PODMAN_HOST:?source \$QBK_STATE/podman.env (scripts/podman-up.sh) first}"
export DOCKER_HOST=$QBK_PODMAN_HOST
podman=$QBK_PODMAN_CLI
image=${QBK_TEST_IMAGE:-quillbeck-test/busybox:latest}
lines=${LINES_COUNT:-2000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat >qbkfile.lua <<LUA
qbk.task('true').using('$image').run('true')
qbk.task('seq').using('$image').run('seq', 1, $lines)
LUA

. "$here/report.sh"

hyperfine --warmup 2 --runs "${RUNS:-10}" --style none --export-json true.json \
  -n quillbeck "$qbk true" \
  -n "podman run" "$podman run --rm $image true" >/dev/null
report true.json "Podman: run step of true" quillbeck "podman run"

hyperfine --warmup 1 --runs "${SEQ_RUNS:-5}" --style none --export-json seq.json \
  -n "quillbeck -v 1" "$qbk -v 1 seq" \
  -n "quillbeck -v 2" "$qbk -v 2 seq 2>$work/out" \
  -n "podman run" "$podman run --rm $image seq 1 $lines >$work/out" >/dev/null
report seq.json "Podman: seq 1 $lines" "quillbeck -v 1" "quillbeck -v 2" "podman run"

echo "Podman: peak memory, seq 1 $lines: -v 1 $(peak_kib "$qbk" -v 1 seq) KiB," \
  "-v 2 $(peak_kib "$qbk" -v 2 seq) KiB"
