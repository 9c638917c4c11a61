#!/usr/bin/env bash
# Parallel groups against their peers, each pair measured in the same run
# and paired run by run (bench/pair.py's ratio A/B):
#   matrix  zlib built and tested with four sets of CFLAGS (configure, make,
#           make test with its verdict checked, make install into dist/vN),
#           one wrap of dist onto the build image, and a push to the registry
#           of $QBK_TEST_REGISTRY: quillbeck with a group (A) vs BuildKit
#           building the same job from a Dockerfile of four independent
#           stages (B), both cold (no withCache; --no-cache), BuildKit as
#           DOCKER_BUILDKIT=1 docker build --network none. Also the same job
#           as a chain of runTask (A) vs BuildKit (B), as it was written
#           before groups.
#   fanout  a group of 16 branches of `true` (A) vs one step of `true` (B),
#           at the default -j and at -j 16; and what the engine alone
#           makes of the same ratio (curl on its API: 16 containers made,
#           run and removed at once, against one)
#   relay   `seq 1 2000000` in each of 4 branches at once (A) vs the four
#           one after another (B), at -v 1 and -v 2: the CPU of the whole
#           process, and A's peak memory (GNU time -v); and the group at
#           -j 1 against the same four, to tell the group's own cost from
#           that of running side by side
#   serial  a control file without groups, run by this binary (A) and by an
#           older one (B, --old PATH): the time, and the logs at -v 1 and
#           -v 3 compared byte for byte once the time stamps, the durations
#           and the run's random names (container IDs, step-...) are cut
# The matrix's build image (qbk-bench/cc:latest) and zlib's source are made
# once by bench/cc_image.sh and kept.
#   bench/groups.sh [--old path/to/older/quillbeck] [path/to/quillbeck] [CASE ...]
# RUNS sets the pairs of each case (default 5; serial twice as many, or
# RUNS_SERIAL); FLOOR=1 adds the older binary against itself to serial, the
# ratio the machine's noise alone gives. The registry's address and
# credentials come from the environment, or from $QBK_STATE/registry.env.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
old=
if [ "${1:-}" = --old ]; then
  old=$(realpath "$2")
  shift 2
fi
qbk=$here/../build/quillbeck
if [ -n "${1:-}" ] && [ -f "$1" ]; then
  qbk=$1
  shift
fi
qbk=$(realpath "$qbk")
cases=${*:-matrix fanout relay serial}
image=${QBK_TEST_IMAGE:-quillbeck-test/busybox:latest}
cc=${QBK_BENCH_CC_IMAGE:-qbk-bench/cc:latest}
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"; docker rmi -f qbk-bench-groups:ours qbk-bench-groups:again >/dev/null 2>&1 || true' EXIT
# The build image and zlib's source are kept in the caller's cache; the
# tool's own store goes to a new one each time.
export QBK_BENCH_CACHE=${QBK_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillbeck-bench}
export XDG_CACHE_HOME=$work/cache
if [ -z "${QBK_TEST_REGISTRY:-}" ] && [ -f "${QBK_STATE:-/nonexistent}/registry.env" ]; then
  set -a
  . "$QBK_STATE/registry.env"
  set +a
fi

# grouped: whether the binary knows groups; says so when it does not.
grouped() {
  "$qbk" -e "qbk.task('a'); qbk.task('b'); qbk.task('g').parallel('a', 'b')" -T >/dev/null 2>&1 && return 0
  echo "$qbk has no groups (parallel): their cases are left out" >&2
  return 1
}

# The job of the matrix, in $work/m: the source, the control file, the
# Dockerfile. Both build out of tree in build/vN and install into dist/vN.
matrix_project() {
  local src=$1 reg=$2 m=$work/m i v
  local flags=('-O2' '-O3' '-O1 -g' '-Os -fno-inline')
  mkdir -p "$m"
  cp -r "$src" "$m/zlib"
  printf 'build\ndist\n*.lua\n' >"$m/.dockerignore"
  {
    echo "local cc = '$cc'"
    echo "local flags = { '${flags[0]}', '${flags[1]}', '${flags[2]}', '${flags[3]}' }"
    cat <<'LUA'
for i, f in ipairs(flags) do
  local v = 'v' .. i
  local t = qbk.task(v).using(cc).withConfig{ env = { 'CFLAGS=' .. f } }
  t.run('sh', '-c', 'mkdir -p build/' .. v .. ' && cd build/' .. v ..
    ' && ../../zlib/configure --prefix=/source/dist/' .. v)
  t.run('make', '-C', 'build/' .. v)
  t.withExpectation{ stdout = '\\*\\*\\* zlib test OK \\*\\*\\*' }.run('make', '-C', 'build/' .. v, 'test')
  t.run('make', '-C', 'build/' .. v, 'install')
end
LUA
    echo "local name = '$reg/qbk-bench/matrix'"
    cat <<'LUA'
qbk.task('chain').runTask('v1').runTask('v2').runTask('v3').runTask('v4')
  .wrap('dist').inImage(cc).at('/dist').as(name .. ':chain').push(name .. ':chain')
LUA
  } >"$m/chain.lua"
  # The group in a file of its own: a binary without groups still reads
  # the chain.
  cat "$m/chain.lua" - >"$m/group.lua" <<'LUA'
qbk.task('ci').parallel('v1', 'v2', 'v3', 'v4')
  .wrap('dist').inImage(cc).at('/dist').as(name .. ':ours').push(name .. ':ours')
LUA
  {
    for i in 1 2 3 4; do
      v=v$i
      cat <<DOCKER
FROM $cc AS $v
WORKDIR /source
COPY zlib/ zlib/
ENV CFLAGS="${flags[$((i - 1))]}"
RUN mkdir -p build/$v && cd build/$v && ../../zlib/configure --prefix=/source/dist/$v
RUN make -C build/$v
RUN make -C build/$v test >test.log && grep -q '\*\*\* zlib test OK \*\*\*' test.log
RUN make -C build/$v install
DOCKER
    done
    echo "FROM $cc"
    for i in 1 2 3 4; do echo "COPY --from=v$i /source/dist/v$i /dist/v$i"; done
  } >"$m/Dockerfile"
}

case_matrix() {
  if [ -z "${QBK_TEST_REGISTRY:-}" ]; then
    echo "matrix: no registry (QBK_TEST_REGISTRY, or QBK_STATE with registry.env)" >&2
    return 1
  fi
  local reg=$QBK_TEST_REGISTRY src m=$work/m
  src=$("$here/cc_image.sh")
  matrix_project "$src" "$reg"
  mkdir -p "$work/dcfg"
  printf '{"auths":{"%s":{"auth":"%s"}}}' "$reg" \
    "$(printf '%s:%s' "$QBK_TEST_REGISTRY_USER" "$QBK_TEST_REGISTRY_PASSWORD" | base64 -w0)" \
    >"$work/dcfg/config.json"
  export QUILLBECK_AUTH="https://$QBK_TEST_REGISTRY_USER:$QBK_TEST_REGISTRY_PASSWORD@$reg"
  local kit="sh -c 'cd $m && DOCKER_BUILDKIT=1 /usr/bin/docker build -q --no-cache --network none -t $reg/qbk-bench/matrix:kit . >/dev/null 2>&1 && exec /usr/bin/docker --config $work/dcfg push -q $reg/qbk-bench/matrix:kit >/dev/null 2>&1'"
  local clean="rm -rf $m/build $m/dist"
  # Each side once, checked, before it is timed: a job that fails is no
  # figure. The base image's layer reaches the registry here, not in a run.
  if grouped; then (cd "$m" && "$qbk" -f group.lua -v 0 ci); fi
  (cd "$m" && "$qbk" -f chain.lua -v 0 chain)
  for f in "$m"/dist/v*/lib/libz.a; do [ -s "$f" ] || { echo "matrix: no $f" >&2; return 1; }; done
  $clean
  eval "$kit"
  if grouped; then
    echo "== matrix: quillbeck with a group (A) vs BuildKit, four stages (B), cold"
    "$here/pair.py" -n "$runs" --timeout 3000 --before "$clean" --vs "$kit" -- \
      sh -c "cd $m && exec $qbk -f group.lua ci"
  fi
  echo "== matrix: quillbeck with a chain of runTask (A) vs BuildKit, four stages (B), cold"
  "$here/pair.py" -n "$runs" --timeout 3000 --before "$clean" --vs "$kit" -- \
    sh -c "cd $m && exec $qbk -f chain.lua chain"
  docker rmi -f "$reg/qbk-bench/matrix:ours" "$reg/qbk-bench/matrix:chain" "$reg/qbk-bench/matrix:kit" >/dev/null 2>&1 || true
}

case_fanout() {
  grouped || return 1
  local d=$work/fanout
  mkdir -p "$d"
  cat >"$d/qbkfile.lua" <<LUA
local names = {}
for i = 1, 16 do
  names[i] = 'b' .. i
  qbk.task(names[i]).using('$image').run('true')
end
qbk.task('fan').parallel(table.unpack(names))
qbk.task('one').using('$image').run('true')
LUA
  (cd "$d" && "$qbk" -v 0 fan)
  echo "== fanout: a group of 16 branches of true (A) vs one step of true (B)"
  "$here/pair.py" -n "$runs" --vs "sh -c 'cd $d && exec $qbk one'" -- sh -c "cd $d && exec $qbk fan"
  # With fewer processors than branches, the default -j makes the last
  # branches wait for a slot: the same with a slot for each.
  echo "== fanout at -j 16: a group of 16 branches of true (A) vs one step of true (B)"
  "$here/pair.py" -n "$runs" --vs "sh -c 'cd $d && exec $qbk one'" -- sh -c "cd $d && exec $qbk -j 16 fan"
  # What the engine itself gives: the same containers (the working directory
  # bound at /source, the engine's default network, as the tool makes them)
  # made, started, waited for and removed through its API with curl, 16 at
  # once against one.
  local sock=/var/run/docker.sock
  case ${DOCKER_HOST:-} in unix://*) sock=${DOCKER_HOST#unix://} ;; esac
  cat >"$d/engine.sh" <<SH
one() {
  id=\$(curl -sf --unix-socket $sock -H 'Content-Type: application/json' \\
    -d '{"Image":"$image","Cmd":["true"],"WorkingDir":"/source","HostConfig":{"Binds":["$d:/source"]}}' \\
    http://localhost/containers/create | sed 's/.*"Id":"\([0-9a-f]*\)".*/\1/')
  curl -sf --unix-socket $sock -X POST http://localhost/containers/\$id/start &&
  curl -sf --unix-socket $sock -X POST http://localhost/containers/\$id/wait >/dev/null &&
  curl -sf --unix-socket $sock -X DELETE http://localhost/containers/\$id
}
for i in \$(seq 1 \$1); do one & done
wait
SH
  echo "== fanout, the engine alone: 16 containers of true at once through its API (A) vs one (B)"
  "$here/pair.py" -n "$runs" --vs "sh $d/engine.sh 1" -- sh "$d/engine.sh" 16
}

case_relay() {
  grouped || return 1
  local d=$work/relay lines=${LINES_COUNT:-2000000} v
  mkdir -p "$d"
  cat >"$d/qbkfile.lua" <<LUA
for i = 1, 4 do qbk.task('s' .. i).using('$image').run('seq', 1, $lines) end
qbk.task('together').parallel('s1', 's2', 's3', 's4')
qbk.task('alone').runTask('s1').runTask('s2').runTask('s3').runTask('s4')
LUA
  (cd "$d" && "$qbk" -v 0 together)
  for v in 1 2; do
    echo "== relay at -v $v: $lines lines in each of 4 branches at once (A) vs the four one after another (B)"
    "$here/pair.py" -n "$runs" --timeout 3000 --vs "sh -c 'cd $d && exec $qbk -v $v alone'" -- \
      sh -c "cd $d && exec $qbk -v $v together"
    (cd "$d" && /usr/bin/time -v "$qbk" -v $v together 2>&1 >/dev/null | grep 'Maximum resident' |
      sed "s/^[[:space:]]*/relay at -v $v, 4 branches at once, GNU time -v: /")
  done
  # Where a difference of CPU comes from: the same group at -j 1, its
  # branches one after another, against the four alone. Near 1.0 here and
  # above it at once: the cost is in running side by side, not in the group.
  echo "== relay at -v 2: the group at -j 1 (A) vs the four one after another (B)"
  "$here/pair.py" -n "$runs" --timeout 3000 --vs "sh -c 'cd $d && exec $qbk -v 2 alone'" -- \
    sh -c "cd $d && exec $qbk -v 2 -j 1 together"
}

# A control file without groups: run steps with output, an expectation, a
# hook, runTask, a wrap and a tag.
serial_project() {
  mkdir -p "$1"
  cat >"$1/qbkfile.lua" <<LUA
local image = '$image'
qbk.task('build').using(image)
  .run('sh', '-c', 'mkdir -p dist && seq 1 20000 > dist/n && cat dist/n && echo built')
local checks = qbk.task('checks').using(image)
for i = 1, 10 do checks.run('true') end
qbk.task('test').using(image).withExpectation{ stdout = '^20000\$' }.run('tail', '-n', '1', 'dist/n')
qbk.task('all').runTask('build').runTask('checks').runTask('test')
  .hook(function() print('hook ran') end)
  .wrap('dist').inImage(image).at('/dist').as('qbk-bench-groups:ours')
  .tag('qbk-bench-groups:ours').as('qbk-bench-groups:again')
LUA
}

# cut LOG: the log with what changes from run to run replaced.
cut() {
  sed -E -e 's/^\[[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\] //' \
    -e 's/[0-9]+\.[0-9]+ s\b/N s/g' -e 's/\bstep-[0-9a-f]{10}\b/step-ID/g' \
    -e 's/\b[0-9a-f]{12}\b/CONTAINER/g' "$1"
}

case_serial() {
  if [ -z "$old" ]; then
    echo "serial: give the older binary with --old PATH" >&2
    return 1
  fi
  local d=$work/serial v b bin
  serial_project "$d"
  (cd "$d" && "$qbk" -v 0 all >/dev/null && "$old" -v 0 all >/dev/null)
  echo "== serial: a control file without groups, this binary (A) vs $old (B)"
  "$here/pair.py" -n "${RUNS_SERIAL:-$((runs * 2))}" --vs "sh -c 'cd $d && exec $old all'" -- sh -c "cd $d && exec $qbk all"
  if [ -n "${FLOOR:-}" ]; then
    # What the machine's noise alone makes of the ratio: the older binary
    # against itself.
    echo "== serial, the noise floor: $old (A) vs itself (B)"
    "$here/pair.py" -n "${RUNS_SERIAL:-$((runs * 2))}" --vs "sh -c 'cd $d && exec $old all'" -- sh -c "cd $d && exec $old all"
  fi
  for v in 1 3; do
    for b in new old; do
      if [ $b = new ]; then bin=$qbk; else bin=$old; fi
      (cd "$d" && "$bin" -v $v all >"$work/out-$b" 2>"$work/log-$b")
      cat "$work/out-$b" >>"$work/log-$b"
      cut "$work/log-$b" >"$work/cut-$b"
    done
    if cmp -s "$work/cut-new" "$work/cut-old"; then
      echo "serial: the log at -v $v is the same, byte for byte, with time stamps, durations and IDs cut ($(wc -l <"$work/cut-new") lines)"
    else
      echo "serial: the log at -v $v differs:"
      diff "$work/cut-old" "$work/cut-new" | head -40
    fi
  done
}

status=0
for c in $cases; do
  "case_$c" || status=1
done
exit $status
