#!/usr/bin/env bash
# The engine client against the docker CLI, measured in the same run:
#   1. create+start+logs+wait+remove of `true`  vs  docker run --rm IMAGE true
#   2. the logs of `seq 1 2000000`, demultiplexed  vs  docker run --rm IMAGE seq ... >/dev/null
# Prints wall and CPU (user+system of the client process) ratios.
#   bench/engine_client.sh [build dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bench=$build/quillbeck_engine_client_bench
image=${QBK_TEST_IMAGE:-quillbeck-test/busybox:latest}
lines=${LINES_COUNT:-2000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

report() {  # json name-of-ours name-of-peer title
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
a, b = r[sys.argv[2]], r[sys.argv[3]]
cpu = lambda x: x["user"] + x["system"]
print(f"{sys.argv[4]}: client {a['mean']*1000:.0f} ms wall, {cpu(a)*1000:.0f} ms CPU; "
      f"docker CLI {b['mean']*1000:.0f} ms wall, {cpu(b)*1000:.0f} ms CPU; "
      f"wall ratio {a['mean']/b['mean']:.2f}, CPU ratio {cpu(a)/cpu(b):.2f}")
PY
}

hyperfine --warmup 2 --runs "${RUNS:-15}" --style none --export-json "$work/true.json" \
  -n client "$bench true $image" \
  -n docker "docker run --rm $image true" >/dev/null
report "$work/true.json" client docker "run of true"

hyperfine --warmup 1 --runs "${SEQ_RUNS:-5}" --style none --export-json "$work/seq.json" \
  -n client "$bench seq $image $lines" \
  -n docker "docker run --rm $image seq 1 $lines >/dev/null" >/dev/null
report "$work/seq.json" client docker "logs of seq 1 $lines"
