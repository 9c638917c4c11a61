#!/usr/bin/env bash
# The remote wrap (the tool's image packing next to the engine, reached over
# TCP with TLS) against the local wrap of the same tree, in the same run: a
# tree of FILES files of 8 KiB plus one BIG_MIB MiB file. Prints the times
# and the peak resident memory of both wraps. Needs the engine's TLS
# listener and certificates (scripts/engine-up.sh writes them to
# $QBK_STATE/engine.env) and the tool image (scripts/tool-image.sh).
#   bench/remote_wrap.sh [path/to/quillbeck]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qbk=${1:-$here/../build/quillbeck}
: "${QBK_TEST_TLS_HOST:?source \$QBK_STATE/engine.env first}"
files=${FILES:-10000}
big=${BIG_MIB:-256}
work=$(mktemp -d)
out=quillbeck-bench/remote
trap 'docker rmi -f $out:local $out:remote >/dev/null 2>&1; rm -rf "$work"' EXIT
cd "$work"
python3 - "$files" <<'PY'
import os, sys
block = os.urandom(8192)
for i in range(int(sys.argv[1])):
    d = f"tree/d/{i // 500:03d}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i:05d}", "wb") as f:
        f.write(block[i % 64:] + block[:i % 64])
PY
head -c "$((big * 1024 * 1024))" /dev/urandom >tree/big
cat >qbkfile.lua <<LUA
qbk.task('local').wrap('$work/tree').as('$out:local')
qbk.task('remote').wrap('$work/tree').as('$out:remote')
LUA
tls="DOCKER_HOST=$QBK_TEST_TLS_HOST DOCKER_TLS_VERIFY=1 DOCKER_CERT_PATH=$QBK_TEST_TLS_DIR/client"
hyperfine --warmup 1 --runs "${RUNS:-5}" --style none --export-json remote.json \
  --prepare "docker rmi -f $out:local $out:remote >/dev/null 2>&1 || true" \
  -n "local wrap" "$qbk local" \
  -n "remote wrap over TLS" "env $tls $qbk remote" \
  -n "tool container alone" "docker run --rm --network none quillbeck/tool:latest --version" >/dev/null
python3 - <<'PY'
import json
r = {x["command"]: x for x in json.load(open("remote.json"))["results"]}
l, rem, t = r["local wrap"]["mean"], r["remote wrap over TLS"]["mean"], r["tool container alone"]["mean"]
print(f"local wrap {l*1000:.0f} ms, remote wrap over TLS {rem*1000:.0f} ms, ratio {rem/l:.2f}; "
      f"a container of the tool image alone (create, start, wait, remove) {t*1000:.0f} ms")
PY
. "$here/report.sh"
docker rmi -f $out:local $out:remote >/dev/null 2>&1 || true
echo "peak memory: local wrap over the unix socket $(peak_kib "$qbk" local) KiB," \
  "remote wrap over TCP with TLS $(peak_kib env $tls "$qbk" remote) KiB"
