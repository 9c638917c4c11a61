#!/usr/bin/env bash
# Builds quillbeck and runs the example control file on a fresh Debian
# machine: installs the packages, starts a local engine unless one answers,
# starts a local registry with htpasswd authentication, runs the example's
# "all" task at verbosity 2 (which ends by pushing the image it built to that
# registry) and stops what it started.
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
trap '"$root/scripts/registry-down.sh"; "$root/scripts/engine-down.sh"; rm -rf "$QBK_STATE"' EXIT
# The example needs no TCP listener, only the tests do.
QBK_TLS_PORT=none scripts/engine-up.sh
scripts/registry-up.sh
scripts/test-image.sh
. "$QBK_STATE/registry.env"

cd example
../build/quillbeck --tasks
# The registry's credentials, as a user would give them for their own.
QUILLBECK_AUTH="https://$QBK_TEST_REGISTRY_USER:$QBK_TEST_REGISTRY_PASSWORD@$QBK_TEST_REGISTRY" \
  ../build/quillbeck -v 2 -s "REGISTRY=$QBK_TEST_REGISTRY" all
