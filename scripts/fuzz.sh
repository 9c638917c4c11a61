#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, and runs each for SECONDS
# (default 10) from its seed corpus in fuzz/corpus/TARGET, as many at once as
# there are cores. New inputs go to a scratch folder, never into the
# checked-in corpus. Fails on any finding. With FUZZ_RUNS=N each target runs
# N inputs instead. With QBK_FUZZ_BUILD=DIR the targets are built in DIR, a
# build folder already configured with clang and -DQBK_FUZZ=ON (the test
# script's sanitizer build).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(literate settings credentials streams wrap_task options)

build=${QBK_FUZZ_BUILD:-}
if [ -z "$build" ]; then
  build=build-fuzz
  CC=clang CXX=clang++ cmake -S . -B "$build" -DQBK_FUZZ=ON -DQBK_BUILD_TESTS=OFF \
    -DQBK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Runs target $1; its log, exit status and findings stay in the scratch
# folder.
fuzz_one() {
  local t=$1
  mkdir -p "$scratch/$t"
  local limit=(-max_total_time="$seconds")
  [ -z "${FUZZ_RUNS:-}" ] || limit=(-runs="$FUZZ_RUNS")
  local rc=0
  "$build/${t}_fuzz" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$scratch/$t-" \
    -print_final_stats=1 "$scratch/$t" "fuzz/corpus/$t" 2>"$scratch/$t.log" || rc=$?
  echo "$rc" >"$scratch/$t.rc"
}

for t in "${targets[@]}"; do
  # No more at once than there are cores, so each runs as long as alone.
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait
status=0
for t in "${targets[@]}"; do
  echo "== fuzz $t for ${seconds}s"
  if [ "$(cat "$scratch/$t.rc")" != 0 ]; then
    tail -n 40 "$scratch/$t.log" >&2
    # Keep what it found where CI shows it.
    mkdir -p fuzz-findings && cp "$scratch/$t-"* fuzz-findings/ 2>/dev/null || true
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$scratch/$t.log" | tail -n 2 || true
done
exit "$status"
