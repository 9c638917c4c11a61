#!/usr/bin/env bash
# Configures and builds quillbeck in DIR (default build/) with warnings as
# errors. Extra arguments go to cmake, e.g. -DQBK_SANITIZE=address,undefined.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DQBK_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
