#!/usr/bin/env bash
# Start-up benchmark: `quillbeck -T` on a generated control file of 10,000
# tasks with a few steps each, against Debian's lua5.2 running the same file
# with a pure-Lua stand-in for quillbeck's globals. Prints both times and
# their ratio. Needs a running engine (quillbeck pings it first).
#   bench/startup.sh [path/to/quillbeck]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qbk=${1:-$here/../build/quillbeck}
tasks=${TASKS:-10000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lua5.2 - "$tasks" >"$work/qbkfile.lua" <<'LUA'
local n = tonumber(arg[1])
print('local function nothing() end')
for i = 1, n do
  local next_id = string.format('task%05d', (i % n) + 1)
  print(string.format(
    "qbk.task('task%05d').hook(nothing).runTask('%s').hook(function() return %d end).runTask('missing')",
    i, next_id, i))
end
LUA

# Both must list the same tasks.
diff <("$qbk" -T -f "$work/qbkfile.lua") <(lua5.2 "$here/startup_standin.lua" "$work/qbkfile.lua") >/dev/null

hyperfine --warmup 3 --runs "${RUNS:-20}" --style none --export-json "$work/times.json" \
  -n quillbeck "$qbk -T -f $work/qbkfile.lua" \
  -n lua5.2 "lua5.2 $here/startup_standin.lua $work/qbkfile.lua" >/dev/null

python3 - "$work/times.json" "$tasks" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
q, l = r["quillbeck"], r["lua5.2"]
print(f"start-up, {sys.argv[2]} tasks: quillbeck -T {q['mean']*1000:.1f} ms "
      f"(±{q['stddev']*1000:.1f}), lua5.2 stand-in {l['mean']*1000:.1f} ms (±{l['stddev']*1000:.1f}), "
      f"ratio {q['mean']/l['mean']:.2f}")
PY
