#!/usr/bin/env bash
# Builds quillbeck and runs the example control file on a fresh Debian
# machine: installs the packages that takes (install-deps.sh --example: the
# build's, the engine, the registry and busybox-static, none of the tests'),
# builds the program alone in build-example/, starts a local engine unless
# one answers, starts a local registry with htpasswd authentication, runs the
# example's "all" task at verbosity 2 (which ends by pushing the image it
# built to that registry) and stops what it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh --example
# Only the tool itself, in a folder of its own: a build folder of the tests
# keeps its configuration.
QBK_TARGETS=quillbeck scripts/build.sh build-example -DQBK_BUILD_TESTS=OFF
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
../build-example/quillbeck --tasks
# The registry's credentials, as a user would give them for their own.
QUILLBECK_AUTH="https://$QBK_TEST_REGISTRY_USER:$QBK_TEST_REGISTRY_PASSWORD@$QBK_TEST_REGISTRY" \
  ../build-example/quillbeck -v 2 -s "REGISTRY=$QBK_TEST_REGISTRY" all
