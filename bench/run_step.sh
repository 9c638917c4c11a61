#!/usr/bin/env bash
# Run steps against `docker run`, measured in the same run:
#   1. a run step of `true`                      vs  docker run --rm IMAGE true
#   2. a run step printing 2,000,000 lines, at -v 1 and at -v 2 (standard
#      error to /dev/null)                       vs  docker run --rm IMAGE seq ... >/dev/null
#   3. peak memory of 1., of 2. and of a container printing one 100 MB line,
#      over the engine's unix socket, and of 1. and 2. over TCP with TLS when
#      the environment names the engine's TLS listener (QBK_TEST_TLS_HOST and
#      QBK_TEST_TLS_DIR, as scripts/engine-up.sh writes them to
#      $QBK_STATE/engine.env)
# Prints wall and CPU ratios and peak resident memory.
#   bench/run_step.sh [path/to/quillbeck]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qbk=${1:-$here/../build/quillbeck}
image=${QBK_TEST_IMAGE:-quillbeck-test/busybox:latest}
lines=${LINES_COUNT:-2000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
. "$here/report.sh"
cat >qbkfile.lua <<LUA
qbk.task('true').using('$image').run('true')
qbk.task('seq').using('$image').run('seq', 1, $lines)
qbk.task('longline').using('$image')
  .run('sh', '-c', 'head -c 100000000 /dev/zero | tr "\\\\0" x; echo')
LUA



hyperfine --warmup 2 --runs "${RUNS:-15}" --style none --export-json true.json \
  -n quillbeck "$qbk true" \
  -n "docker run" "docker run --rm $image true" >/dev/null
report true.json "run step of true" quillbeck "docker run"

hyperfine --warmup 1 --runs "${SEQ_RUNS:-5}" --style none --export-json seq.json \
  -n "quillbeck -v 1" "$qbk -v 1 seq" \
  -n "quillbeck -v 2" "$qbk -v 2 seq 2>/dev/null" \
  -n "docker run" "docker run --rm $image seq 1 $lines >/dev/null" >/dev/null
report seq.json "seq 1 $lines" "quillbeck -v 1" "quillbeck -v 2" "docker run"

echo "peak memory over the unix socket: run step of true $(peak_kib "$qbk" true) KiB;" \
  "seq 1 $lines -v 1 $(peak_kib "$qbk" -v 1 seq) KiB, -v 2 $(peak_kib "$qbk" -v 2 seq) KiB"
if [ -n "${QBK_TEST_TLS_HOST:-}" ]; then
  # A remote engine's host has no folder of ours: the working folder is
  # given whole.
  tls=(env "DOCKER_HOST=$QBK_TEST_TLS_HOST" DOCKER_TLS_VERIFY=1
    "DOCKER_CERT_PATH=$QBK_TEST_TLS_DIR/client" "$qbk" -w "$work")
  echo "peak memory over TCP with TLS: run step of true $(peak_kib "${tls[@]}" true) KiB;" \
    "seq 1 $lines -v 1 $(peak_kib "${tls[@]}" -v 1 seq) KiB, -v 2 $(peak_kib "${tls[@]}" -v 2 seq) KiB"
else
  echo "peak memory over TCP with TLS: not measured (source \$QBK_STATE/engine.env first)"
fi
echo "peak memory, one 100 MB line: -v 1 $(peak_kib "$qbk" -v 1 longline) KiB," \
  "-v 2 $(peak_kib "$qbk" -v 2 longline) KiB"
