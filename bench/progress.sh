#!/usr/bin/env bash
# The status line's cost: the same work with standard error on a terminal
# (where the status line is drawn) and not (standard error to /dev/null),
# both under script(1), measured in the same run:
#   1. a run step printing 2,000,000 lines, at -v 1 (CPU must not grow)
#   2. a wrap of a tree of FILES files of 8 KiB plus one BIG_MIB MiB file
#      (about 335 MB by default; wall time must not grow)
# Prints wall and CPU ratios, terminal against not.
#   bench/progress.sh [path/to/quillbeck]
#
# Measured 2026-12-17 on 2 cores, dockerd 20.10 (10 pairs timed in turn, run
# by run, terminal A against no terminal B, medians):
#   seq 1 2000000 at -v 1: CPU 0.167 s vs 0.175 s, paired CPU ratio 1.04
#     (0.78 to 1.49 across pairs: noise), wall 7.88 s vs 7.77 s (ratio 1.00).
#   wrap of 335 MB (this script, 3 runs each): wall 3.06 s vs 3.18 s (ratio
#     0.96), CPU 0.59 s vs 0.61 s.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qbk=$(realpath "${1:-$here/../build/quillbeck}")
image=${QBK_TEST_IMAGE:-quillbeck-test/busybox:latest}
lines=${LINES_COUNT:-2000000}
files=${FILES:-10000}
big=${BIG_MIB:-256}
work=$(mktemp -d)
out=quillbeck-bench/progress
trap 'docker rmi -f $out >/dev/null 2>&1; rm -rf "$work"' EXIT
cd "$work"
. "$here/report.sh"
mkdir -p tree/d
for ((i = 0; i < files; i++)); do
  d=tree/d/$((i / 500))
  [ -d "$d" ] || mkdir -p "$d"
  head -c 8192 /dev/urandom >"$d/f$i"
done
head -c "$((big << 20))" /dev/urandom >tree/big
cat >qbkfile.lua <<LUA
qbk.task('seq').using('$image').run('seq', 1, $lines)
qbk.task('wrap').wrap('tree').as('$out')
LUA

hyperfine --warmup 1 --runs "${SEQ_RUNS:-5}" --style none --export-json seq.json \
  -n "terminal" "script -qec '$qbk -v 1 seq' /dev/null" \
  -n "no terminal" "script -qec '$qbk -v 1 seq 2>/dev/null' /dev/null" >/dev/null
report seq.json "seq 1 $lines at -v 1" "terminal" "no terminal"

hyperfine --warmup 1 --runs "${WRAP_RUNS:-5}" --style none --export-json wrap.json \
  -n "terminal" "script -qec '$qbk -v 1 wrap' /dev/null" \
  -n "no terminal" "script -qec '$qbk -v 1 wrap 2>/dev/null' /dev/null" >/dev/null
report wrap.json "wrap of $(du -sm tree | cut -f1) MB" "terminal" "no terminal"
