#!/usr/bin/env bash
# Builds quillbeck and runs the example control file on a fresh Debian
# machine: installs the packages, starts a local engine unless one answers,
# runs the example's "all" task at verbosity 2 and stops what it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
# Only the tool itself: the tests are not needed to run the example.
cmake -S . -B build -DQBK_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target quillbeck
# The engine's PID file lives in a folder of this run, so that only an
# engine this run started is stopped.
export QBK_STATE=$(mktemp -d /tmp/quillbeck-state.XXXXXX)
trap '"$root/scripts/engine-down.sh"; rm -rf "$QBK_STATE"' EXIT
scripts/engine-up.sh
scripts/test-image.sh

cd example
../build/quillbeck --tasks
../build/quillbeck -v 2 all
