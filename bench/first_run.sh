#!/usr/bin/env bash
# The first run of a cached step on the wrap benchmark's tree (10,000 files
# of 8 KiB and one of 256 MiB, 335 MB), an empty store each time, against
# the same step without withCache (nothing read), paired with bench/pair.py
# (ratio A/B). The cached run reads every file of the tree for its key
# before the step, and the tree again after it (a file whose status is
# unchanged is not read twice). Then the peak memory of the cached run, and
# the same pair on two processors only (taskset -c 0,1) when taskset is
# there: a user's machine may have no more.
#   bench/first_run.sh [path/to/quillbeck]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qbk=${1:-$here/../build/quillbeck}
image=${QBK_TEST_IMAGE:-quillbeck-test/busybox:latest}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/report.sh"
big_tree "$work/big/tree"
cat >"$work/big/qbkfile.lua" <<LUA
qbk.task('check').using('$image').withCache{ outputs = { 'out' } }
  .run('sh', '-c', 'echo checked > out')
LUA
sed 's/\.withCache{ outputs = { .out. } }//' "$work/big/qbkfile.lua" >"$work/big/plain.lua"
first="rm -rf $work/first && cd $work/big && XDG_CACHE_HOME=$work/first exec $qbk -v 0"
(cd "$work/big" && XDG_CACHE_HOME=$work/first "$qbk" -v 0 check) # the tree and image warm

echo "== the first run on the 335 MB tree: cached (A) vs the step without withCache (B)"
"$here/pair.py" -n "${RUNS:-10}" --vs "sh -c '$first -f plain.lua check'" -- sh -c "$first check"
rm -rf "$work/first"
/usr/bin/time -v -o "$work/time" sh -c "cd $work/big && XDG_CACHE_HOME=$work/first exec $qbk -v 0 check"
echo "peak memory of the cached first run: $(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time") KiB"
if command -v taskset >/dev/null; then
  echo "== the same on two processors (taskset -c 0,1): cached (A) vs without withCache (B)"
  "$here/pair.py" -n "${RUNS:-10}" --vs "taskset -c 0,1 sh -c '$first -f plain.lua check'" -- \
    taskset -c 0,1 sh -c "$first check"
fi
