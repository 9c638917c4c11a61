# Helpers of the whole-process benchmarks; sourced. They need $work, a
# folder of the benchmark's own.

# report JSON TITLE OURS... PEER: one line per command of ours from
# hyperfine's JSON, with its wall and CPU time against the peer's.
report() {
  python3 - "$@" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
peer = r[sys.argv[-1]]
cpu = lambda x: x["user"] + x["system"]
for name in sys.argv[3:-1]:
    a = r[name]
    print(f"{sys.argv[2]}, {name}: {a['mean']*1000:.0f} ms wall, {cpu(a)*1000:.0f} ms CPU; "
          f"{sys.argv[-1]} {peer['mean']*1000:.0f} ms wall, {cpu(peer)*1000:.0f} ms CPU; "
          f"wall ratio {a['mean']/peer['mean']:.2f}, CPU ratio {cpu(a)/cpu(peer):.2f}")
PY
}

# peak_kib COMMAND...: runs it with its output dropped and prints its peak
# resident set in KiB.
peak_kib() {
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>/dev/null
  cat "$work/rss"
}

# big_tree DIR: the tree of the cache and first-run benchmarks in DIR, as
# the wrap benchmark's: 10,000 files of 8 KiB and one of 256 MiB (335 MB).
big_tree() {
  mkdir -p "$1/d"
  python3 - "$1" <<'PY'
import os, sys
root = sys.argv[1]
block = os.urandom(8192)
for i in range(10000):
    d = f"{root}/d/{i // 500:03d}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i:05d}", "wb") as f:
        f.write(block[i % 64:] + block[:i % 64])
PY
  head -c $((256 * 1024 * 1024)) /dev/urandom >"$1/big"
}
