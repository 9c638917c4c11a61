#!/usr/bin/env bash
# The unit tests never read the developer's own settings: run with HOME (and
# DOCKER_CONFIG) pointing at a folder whose config.json names a credential
# helper, on PATH, that leaves a marker when it is started, the whole unit
# suite passes and no marker appears.
set -euo pipefail
tests=${1:?usage: ignores_home_test.sh UNIT_TEST_BINARY}
home=$(mktemp -d /tmp/qbk-home.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.docker" "$home/bin"
echo '{"credsStore": "marker", "auths": {"reg:5000": {"auth": "bWFyazpzZWNyZXQ="}}}' \
  >"$home/.docker/config.json"
cat >"$home/bin/docker-credential-marker" <<HELPER
#!/bin/sh
touch "$home/marker"
echo '{"Username":"mark","Secret":"secret"}'
HELPER
chmod +x "$home/bin/docker-credential-marker"
echo '{"auths": ["https://mark:secret@reg:5000"]}' >"$home/.quillbeck"
HOME=$home DOCKER_CONFIG=$home/.docker PATH=$home/bin:$PATH "$tests" --gtest_brief=1 >/dev/null
if [ -e "$home/marker" ]; then
  echo "ignores_home_test: a unit test started the credential helper of the developer's HOME" >&2
  exit 1
fi
echo "ignores_home_test: the unit suite read nothing of HOME"
