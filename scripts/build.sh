#!/usr/bin/env bash
# Configures and builds quillbeck in DIR (default build/) with warnings as
# errors. Extra arguments go to cmake, e.g. -DQBK_SANITIZE=address,undefined.
# QBK_TARGETS, when set, names the only targets to build.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# Ninja for a new build folder; a folder keeps the generator it was made with.
generator=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S . -B "$dir" "${generator[@]}" -DQBK_WERROR=ON "$@" >/dev/null
if [ -n "${QBK_TARGETS:-}" ]; then
  # shellcheck disable=SC2086  # a list of target names
  cmake --build "$dir" -j "$(nproc)" --target ${QBK_TARGETS}
else
  cmake --build "$dir" -j "$(nproc)"
fi
