#!/usr/bin/env bash
# What the reports of a build server cost: the same runs with and without
# --events and --junit, paired run by run (bench/pair.py's ratio A/B, B the run
# without them):
#   1. a run step printing 2,000,000 lines, at -v 1
#   2. a task of 200 run steps of `true`, at -v 1
# Also the peak memory of 2. with the reports.
#   bench/build_server.sh [path/to/quillbeck]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qbk=${1:-$here/../build/quillbeck}
image=${QBK_TEST_IMAGE:-quillbeck-test/busybox:latest}
lines=${LINES_COUNT:-2000000}
steps=${STEPS:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
. "$here/report.sh"
cat >qbkfile.lua <<LUA
qbk.task('seq').using('$image').run('seq', 1, $lines)
local t = qbk.task('many').using('$image')
for i = 1, $steps do t.run('true') end
LUA

reports="--events $work/events.jsonl --junit $work/report.xml"
for task in seq many; do
  echo "== $task: with --events and --junit (A) vs without (B)"
  "$here/pair.py" -n "${RUNS:-5}" --timeout 3000 --vs "$qbk -v 1 $task" -- \
    $qbk -v 1 $reports $task
done
echo "peak memory, $steps steps with the reports: $(peak_kib "$qbk" -v 1 $reports many) KiB"
echo "events written by the last run: $(grep -c '"run-start"' events.jsonl) runs," \
  "$(wc -c <events.jsonl) bytes in all"
