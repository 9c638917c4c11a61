#!/usr/bin/env bash
# Cached runs against BuildKit doing the same job, measured in the same run
# with bench/pair.py (ratio A/B, B = BuildKit), on a project of our own: a
# build step that makes dist/ from src/, a test step that checks it, and a
# wrap of dist/ onto the base image. Both are told nothing changed, or get
# a fresh copy of the source:
#   1. the release again, nothing changed
#   2. the release in a fresh copy of the same source
#   3. the first run with the cache on, against the same run with --no-cache
#   4. deciding "up to date" for a step whose key reads a tree of 10,000 files
#      of 8 KiB and one of 256 MiB (the wrap benchmark's 335 MB), nothing
#      changed, against git status on the same tree, both warm; and the
#      tool's start alone (a task without steps) against the same; and the
#      first run on that tree, an empty store, against --no-cache and against
#      the step not cached
#   5. a fresh build server sharing only the registry (when one is given)
# BuildKit: DOCKER_BUILDKIT=1 docker build --network none of a multi-stage
# Dockerfile with the same steps (the engine's own build cache).
#   bench/cache.sh [path/to/quillbeck]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qbk=${1:-$here/../build/quillbeck}
image=${QBK_TEST_IMAGE:-quillbeck-test/busybox:latest}
work=$(mktemp -d)
trap 'rm -rf "$work"; docker rmi -f qbk-bench-cache:ours qbk-bench-cache:kit >/dev/null 2>&1 || true' EXIT
export XDG_CACHE_HOME=$work/cache
. "$here/report.sh"

project() {  # project DIR: the same source each time
  mkdir -p "$1/src"
  for i in $(seq 1 200); do printf 'int f%d(void) { return %d; }\n' "$i" "$i" >"$1/src/f$i.c"; done
  cat >"$1/qbkfile.lua" <<LUA
qbk.task('build').using('$image')
  .withCache{ outputs = { 'dist' }, inputs = { 'src' } }
  .run('sh', '-c', 'mkdir -p dist && cat src/*.c | sha256sum > dist/app && sleep 1')
qbk.task('test').using('$image').withCache{ inputs = { 'dist' } }
  .run('sh', '-c', 'test -s dist/app && sleep 1')
qbk.task('release').runTask('build').runTask('test')
  .wrap('dist').inImage('$image').at('/dist').withCache().as('qbk-bench-cache:ours')
LUA
  cat >"$1/Dockerfile" <<DOCKER
FROM $image AS build
WORKDIR /w
COPY src/ src/
RUN mkdir -p dist && cat src/*.c | sha256sum > dist/app && sleep 1
RUN test -s dist/app && sleep 1
FROM $image
COPY --from=build /w/dist /dist
DOCKER
}
kit() { echo "sh -c 'cd $1 && DOCKER_BUILDKIT=1 exec /usr/bin/docker build -q --network none -t qbk-bench-cache:kit . >/dev/null 2>&1'"; }

project "$work/a"
(cd "$work/a" && "$qbk" -v 0 release)
(cd "$work/a" && DOCKER_BUILDKIT=1 /usr/bin/docker build -q --network none -t qbk-bench-cache:kit . >/dev/null)

echo "== 1. the release again, nothing changed: quillbeck (A) vs BuildKit (B)"
"$here/pair.py" -n "${RUNS:-5}" --vs "$(kit "$work/a")" -- sh -c "cd $work/a && exec $qbk -v 0 release"

echo "== 2. the release in a fresh copy of the source: quillbeck (A) vs BuildKit (B)"
copy=0
fresh() { copy=$((copy + 1)); project "$work/copy$copy"; }
"$here/pair.py" -n "${RUNS:-5}" \
  --vs "sh -c 'd=\$(mktemp -d -p $work) && cp -r $work/a/src $work/a/Dockerfile \$d && cd \$d && DOCKER_BUILDKIT=1 exec /usr/bin/docker build -q --network none -t qbk-bench-cache:kit . >/dev/null 2>&1'" \
  -- sh -c "d=\$(mktemp -d -p $work) && cp -r $work/a/src $work/a/qbkfile.lua \$d && cd \$d && exec $qbk -v 0 release"

echo "== 3. the first run: with the cache (A) vs --no-cache (B), each in a fresh copy with an empty store"
"$here/pair.py" -n "${RUNS:-5}" \
  --vs "sh -c 'd=\$(mktemp -d -p $work) && cp -r $work/a/src $work/a/qbkfile.lua \$d && cd \$d && XDG_CACHE_HOME=\$d/.c exec $qbk -v 0 --no-cache release'" \
  -- sh -c "d=\$(mktemp -d -p $work) && cp -r $work/a/src $work/a/qbkfile.lua \$d && cd \$d && XDG_CACHE_HOME=\$d/.c exec $qbk -v 0 release"

echo "== 4. up to date on a 335 MB tree: quillbeck (A) vs git status (B)"
big_tree "$work/big/tree"
cat >"$work/big/qbkfile.lua" <<LUA
qbk.task('check').using('$image').withCache{ outputs = { 'out' } }
  .run('sh', '-c', 'echo checked > out')
LUA
(cd "$work/big" && git init -q && git add -A && git -c user.email=b@b -c user.name=b commit -qm tree &&
  "$qbk" -v 0 check && "$qbk" -v 0 check && git status --porcelain >/dev/null)
"$here/pair.py" -n "${RUNS:-5}" --vs "git -C $work/big status --porcelain" -- \
  sh -c "cd $work/big && exec $qbk -v 0 check"
# The decision itself, as the tool times the step (its events' duration_ms):
# the image's ID, the walk of the tree against the kept listing, the outputs.
for _ in $(seq 1 "${RUNS:-5}"); do
  (cd "$work/big" && "$qbk" -v 0 --events "$work/decide.jsonl" check)
done
python3 - "$work/decide.jsonl" <<'PY'
import json, statistics, sys
ms = [e["duration_ms"] for e in map(json.loads, open(sys.argv[1])) if e.get("event") == "step-end"]
print(f"the decision, timed by the tool: median {statistics.median(ms)} ms of {len(ms)} runs "
      f"(min {min(ms)}, max {max(ms)})")
PY
# The first run of the step on the big tree, with an empty store each time:
# the key reads the tree before the step and again after it (a file whose
# status is unchanged is not read twice), against the same step with
# --no-cache (which reads as much and records), and against it not cached
# at all (no withCache: nothing read).
sed 's/\.withCache{ outputs = { .out. } }//' "$work/big/qbkfile.lua" >"$work/big/plain.lua"
first="rm -rf $work/first && cd $work/big && XDG_CACHE_HOME=$work/first exec $qbk -v 0"
echo "== 4c. the first run on the 335 MB tree: cached (A) vs --no-cache (B), an empty store each"
"$here/pair.py" -n "${RUNS:-5}" --vs "sh -c '$first --no-cache check'" -- sh -c "$first check"
echo "== 4d. the first run on the 335 MB tree: cached (A) vs the step without withCache (B)"
"$here/pair.py" -n "${RUNS:-5}" --vs "sh -c '$first -f plain.lua check'" -- sh -c "$first check"
# What of the whole run is quillbeck's start alone (loading its libraries,
# reading the control file): the same run of a task without steps.
echo "qbk.task('check')" >"$work/big/none.lua"
echo "== 4b. the start alone, a task without steps: quillbeck (A) vs git status (B)"
"$here/pair.py" -n "${RUNS:-5}" --vs "git -C $work/big status --porcelain" -- \
  sh -c "cd $work/big && exec $qbk -f none.lua -v 0 check"

# 5. A fresh build server that shares only the registry: an engine of its
#    own, emptied before each run (not timed), and an
#    empty home; quillbeck with --cache, BuildKit with --cache-from of an
#    image pushed with its inline cache. Needs the registry of
#    scripts/registry-up.sh (source $QBK_STATE/registry.env).
if [ -n "${QBK_TEST_REGISTRY:-}" ]; then
  echo "== 5. a fresh build server sharing the registry: quillbeck (A) vs BuildKit --cache-from (B)"
  reg=$QBK_TEST_REGISTRY
  auth="https://$QBK_TEST_REGISTRY_USER:$QBK_TEST_REGISTRY_PASSWORD@$reg"
  fresh=$work/e
  mkdir -p "$fresh" "$work/dcfg"
  printf '{"auths":{"%s":{"auth":"%s"}}}' "$reg" \
    "$(printf '%s:%s' "$QBK_TEST_REGISTRY_USER" "$QBK_TEST_REGISTRY_PASSWORD" | base64 -w0)" \
    >"$work/dcfg/config.json"
  dockerd --bridge=none --iptables=false --ip-forward=false --ip-masq=false \
    --host "unix://$fresh/s" --data-root "$fresh/data" --exec-root "$fresh/x" \
    --pidfile "$fresh/pid" >"$fresh/log" 2>&1 &
  trap 'kill "$(cat "$fresh/pid")" 2>/dev/null; rm -rf "$work"; docker rmi -f qbk-bench-cache:ours qbk-bench-cache:kit >/dev/null 2>&1 || true' EXIT
  for _ in $(seq 1 240); do
    curl -sf --max-time 2 --unix-socket "$fresh/s" http://localhost/_ping >/dev/null && break
    sleep 0.5
  done
  base=$reg/quillbeck-bench/cache-base
  docker tag "$image" "$base"
  docker --config "$work/dcfg" push -q "$base" >/dev/null
  # Both projects name the base by the registry, as a fresh server needs.
  project "$work/r"
  sed -i "s#$image#$base#g" "$work/r/qbkfile.lua" "$work/r/Dockerfile"
  export QUILLBECK_AUTH=$auth
  (cd "$work/r" && "$qbk" -v 0 --cache "$reg/quillbeck-bench/cache" release)
  (cd "$work/r" && DOCKER_BUILDKIT=1 /usr/bin/docker --config "$work/dcfg" build -q --network none \
    --build-arg BUILDKIT_INLINE_CACHE=1 -t "$reg/quillbeck-bench/kit" . >/dev/null &&
    docker --config "$work/dcfg" push -q "$reg/quillbeck-bench/kit" >/dev/null)
  # An empty engine and home, and a fresh checkout, before each run (not
  # timed: the docker CLI that empties the engine is no part of either).
  empty="docker -H unix://$fresh/s system prune -af; rm -rf $work/fh $work/d; mkdir $work/d && cp -r $work/r/src $work/r/qbkfile.lua $work/r/Dockerfile $work/d"
  "$here/pair.py" -n "${RUNS:-5}" --timeout 600 --before "$empty" \
    --vs "sh -c 'cd $work/d && DOCKER_HOST=unix://$fresh/s DOCKER_BUILDKIT=1 exec /usr/bin/docker --config $work/dcfg build -q --network none --cache-from $reg/quillbeck-bench/kit -t qbk-bench-cache:kit . >/dev/null 2>&1'" \
    -- sh -c "cd $work/d && DOCKER_HOST=unix://$fresh/s HOME=$work/fh XDG_CACHE_HOME=$work/fh exec $qbk -v 0 --cache $reg/quillbeck-bench/cache release"
fi
