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
