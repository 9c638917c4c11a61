#!/usr/bin/env bash
# Wrap steps against the docker CLI doing the same work, in the same run, on
# a tree of FILES files of 8 KiB plus one BIG_MIB MiB file:
#   1. wrap without a base image  vs  tar -C DIR -cf - . | docker import - NAME
#   2. wrap onto a base image     vs  docker create + tar | docker cp - ID:/ + docker commit
#   3. wrap without a base image  vs  docker build of FROM scratch + COPY . /
#   4. peak memory of quillbeck in 1. and 2., and of a wrap of a 4 GiB sparse file
# Prints wall and CPU ratios and peak resident memory.
#   bench/wrap.sh [path/to/quillbeck]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qbk=${1:-$here/../build/quillbeck}
image=${QBK_TEST_IMAGE:-quillbeck-test/busybox:latest}
files=${FILES:-10000}
big=${BIG_MIB:-256}
work=$(mktemp -d)
out=quillbeck-bench/wrap
trap 'docker rmi -f $out:q $out:tar $out:qb $out:cp $out:build $out:sparse >/dev/null 2>&1; rm -rf "$work"' EXIT
cd "$work"
. "$here/report.sh"
mkdir -p tree/d sparse
python3 - "$files" <<'PY'
import os, sys
n = int(sys.argv[1])
block = os.urandom(8192)
for i in range(n):
    d = f"tree/d/{i // 500:03d}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i:05d}", "wb") as f:
        f.write(block[i % 64:] + block[:i % 64])
PY
head -c "$((big * 1024 * 1024))" /dev/urandom >tree/big
truncate -s 4G sparse/holes
printf 'FROM scratch\nCOPY . /\n' >Dockerfile.bench
cat >qbkfile.lua <<LUA
qbk.task('plain').wrap('tree').as('$out:q')
qbk.task('base').wrap('tree').inImage('$image').as('$out:qb')
qbk.task('sparse').wrap('sparse').as('$out:sparse')
LUA
cat >cp.sh <<SH
set -e
id=\$(docker create $image /bin/sh)
tar -C tree -cf - . | docker cp - "\$id":/
docker commit "\$id" $out:cp >/dev/null
docker rm "\$id" >/dev/null
SH



runs=${RUNS:-5}
# The CPU figures of the docker CLI leave out the engine's work, which is
# most of it on both sides; wall time is the measure.
hyperfine --warmup 1 --runs "$runs" --style none --export-json plain.json \
  --prepare "docker rmi -f $out:q $out:tar >/dev/null 2>&1 || true" \
  -n quillbeck "$qbk plain" \
  -n "tar | docker import" "tar -C tree -cf - . | docker import - $out:tar" >/dev/null
report plain.json "wrap without base image" quillbeck "tar | docker import"

hyperfine --warmup 1 --runs "$runs" --style none --export-json base.json \
  --prepare "docker rmi -f $out:qb $out:cp >/dev/null 2>&1 || true" \
  -n quillbeck "$qbk base" \
  -n "docker create + cp + commit" "bash cp.sh" >/dev/null
report base.json "wrap onto a base image" quillbeck "docker create + cp + commit"

hyperfine --warmup 1 --runs "$runs" --style none --export-json build.json \
  --prepare "docker rmi -f $out:q $out:build >/dev/null 2>&1 || true" \
  -n quillbeck "$qbk plain" \
  -n "docker build" "DOCKER_BUILDKIT=0 docker build -q --no-cache -f Dockerfile.bench -t $out:build tree" >/dev/null
report build.json "wrap without base image" quillbeck "docker build"

docker rmi -f $out:q $out:qb >/dev/null 2>&1 || true
echo "peak memory: without base $(peak_kib "$qbk" plain) KiB," \
  "onto a base $(peak_kib "$qbk" base) KiB, 4 GiB sparse file $(peak_kib "$qbk" sparse) KiB"
