#!/usr/bin/env bash
# The whole test suite on a fresh Debian machine: installs the packages,
# builds, starts a local engine unless one answers (with a TLS listener for
# the tests) and a local registry with htpasswd authentication, builds the
# test image, runs every test (plain, with the engine and whole-tool tests
# against dockerd and, side by side, against a Podman service and a
# registry of their own; then under AddressSanitizer with
# UndefinedBehaviorSanitizer, then the unit tests under ThreadSanitizer, and
# the fuzz targets), and stops what it started.
#
# The engine tests spend most of their time waiting on the engine, so each
# later build runs beside the tests before it, at a lower priority: the
# sanitizer build (clang, which also builds the fuzz targets) beside the
# dockerd and Podman passes, the ThreadSanitizer build beside the sanitizer
# pass.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# A phase line, with the time since the run began, so that the log shows
# where the time goes.
phase() { echo "== [$((SECONDS / 60))m$((SECONDS % 60))s] $*"; }

phase "packages"
scripts/install-deps.sh
scripts/check-layers.sh
scripts/check-format.sh
# The engine's PID file lives in a folder of this run, so that only an
# engine this run started is stopped.
export QBK_STATE=$(mktemp -d /tmp/quillbeck-state.XXXXXX)
# Background builds and fuzzing run in process groups of their own
# (bg_groups), stopped whole when the run ends early.
bg_groups=()
trap 'for g in "${bg_groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done; "$root/scripts/podman-down.sh"; QBK_STATE=$QBK_STATE/podman-registry "$root/scripts/registry-down.sh"; "$root/scripts/registry-down.sh"; "$root/scripts/engine-down.sh"; rm -rf "$QBK_STATE"' EXIT
# The first pass talks to dockerd on its default socket.
unset DOCKER_HOST DOCKER_TLS_VERIFY DOCKER_CERT_PATH
phase "engine and registry"
scripts/engine-up.sh
scripts/registry-up.sh
scripts/test-image.sh
# The port of the tests' stand-in registry, which Podman must reach over
# plain HTTP (dockerd does so for any loopback registry).
export QBK_TEST_STANDIN_PORT=${QBK_TEST_STANDIN_PORT:-5099}
# Where the TLS listener and the registry are, and the registry's password.
[ -f "$QBK_STATE/engine.env" ] && . "$QBK_STATE/engine.env"
. "$QBK_STATE/registry.env"
# An engine that already answered was not started here, so it has no TLS
# listener for the tests: under CI that is a failure, elsewhere the TLS
# tests skip and say so.
if [ -z "${QBK_TEST_TLS_HOST:-}" ]; then
  if [ -n "${CI:-}" ]; then
    echo "test.sh: no TLS listener (an engine already answered on the default socket); stop it and run again" >&2
    exit 1
  fi
  echo "test.sh: no TLS listener: the tests named Tls* and the remote wraps over TLS will skip" >&2
fi

status=0
run_ctest() {
  local dir=$1; shift
  phase "ctest in $dir $*"
  (cd "$dir" && ctest --output-on-failure --timeout 600 "$@") || status=1
}
# Whole-tool tests check only what they made (through a proxy of their
# own), so several run side by side: they mostly wait on the engine. These
# cannot: they reach the engine by another address (its TLS listener or a
# proxy of their own), so their check of what is left compares the whole
# engine; or they listen on the stand-in registry's fixed port, count the
# engine's unnamed images, or run the completion's time bound.
serial='Tls|EngineLoss|CredentialsGoOnlyToTheirRegistry|RefusedByTheRegistry|IsNoMiss|BadNamesFailBeforeAnythingIsMade|completion'
# run_ctest_split DIR JOBS [EXCLUDE] [ctest options]: the tests JOBS at a
# time, then those that run alone, leaving out EXCLUDE (a pattern or "").
run_ctest_split() {
  local dir=$1 jobs=$2 exclude=$3; shift 3
  run_ctest "$dir" -j"$jobs" -E "${exclude:+$exclude|}$serial" "$@"
  if [ -n "$exclude" ]; then
    run_ctest "$dir" -R "$serial" -E "$exclude" "$@"
  else
    run_ctest "$dir" -R "$serial" "$@"
  fi
}

# Waits for the background job NAME (process $2), then shows its output,
# $QBK_STATE/NAME.log; a job that failed fails the run.
finish_job() {
  local name=$1 pid=$2 rc=0
  wait "$pid" || rc=1
  phase "$name done"
  cat "$QBK_STATE/$name.log"
  if [ "$rc" -ne 0 ]; then
    echo "test.sh: $name failed" >&2
    status=1
  fi
}
# A build in the background at a lower priority; its output goes to
# $QBK_STATE/NAME.log. Sets bg_pid.
start_build() {
  local name=$1; shift
  phase "build $name in the background"
  setsid nice -n 10 "$@" >"$QBK_STATE/$name.log" 2>&1 &
  bg_pid=$!
  bg_groups+=("$bg_pid")
}
# Waits for the background build NAME (process $2); shows its log when it
# failed, and then stops the run.
finish_build() {
  local name=$1 pid=$2
  if ! wait "$pid"; then
    cat "$QBK_STATE/$name.log" >&2
    echo "test.sh: the $name build failed" >&2
    exit 1
  fi
  phase "build $name done"
}

# Every build is a unity build: it compiles a few files as one, which
# takes about half the time; the program alone is also compiled file by
# file (build-files).
unity=-DCMAKE_UNITY_BUILD=ON
phase "build build"
scripts/build.sh build "$unity"
phase "build build done"
start_build asan env CC=clang CXX=clang++ scripts/build.sh build-asan "$unity" -DQBK_FUZZ=ON \
  -DQBK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
asan_pid=$bg_pid
# The tool's own image, from the binary just built, for the remote wrap.
scripts/tool-image.sh build/quillbeck

# The same tests against Podman's service, beside those against dockerd
# (test-podman.sh); its output follows when both are done.
phase "ctest in build against Podman, in the background"
QBK_SERIAL_TESTS=$serial setsid scripts/test-podman.sh >"$QBK_STATE/podman-tests.log" 2>&1 &
podman_pid=$!
bg_groups+=("$podman_pid")
run_ctest_split build 3 ""
finish_job podman-tests "$podman_pid"

# The Debian package of the build just tested: lintian, its fields and
# contents, and the unpacked program against the engine.
phase package
if deb=$(scripts/package.sh build | tail -n 1); then
  tests/package_test.sh "$deb" || status=1
else
  echo "test.sh: packaging failed" >&2
  status=1
fi

finish_build asan "$asan_pid"
# Only the unit tests run under ThreadSanitizer: only they are built.
start_build tsan env QBK_TARGETS="quillbeck_unit_tests quillbeck_steps_tests" CC=clang CXX=clang++ \
  scripts/build.sh build-tsan "$unity" -DQBK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
tsan_pid=$bg_pid
# The program compiled file by file as well, without precompiled headers,
# so that a missing include, which a unity build hides, fails the run; at
# -O0, since only the includes are in question here.
start_build files env QBK_TARGETS="quillbeck qbk_testing" scripts/build.sh build-files \
  -DCMAKE_UNITY_BUILD=OFF -DQBK_PCH=OFF -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0
files_pid=$bg_pid
# A registry killed mid-push or mid-pull waits out the engine's retries;
# once, in the plain build, is enough.
run_ctest_split build-asan 3 "KilledMid|ignores_home"

# Every fuzz target for a short while, from its seed corpus, beside the
# ThreadSanitizer pass.
QBK_FUZZ_BUILD=build-asan setsid scripts/fuzz.sh "${QBK_FUZZ_SECONDS:-10}" \
  >"$QBK_STATE/fuzz.log" 2>&1 &
fuzz_pid=$!
bg_groups+=("$fuzz_pid")
finish_build tsan "$tsan_pid"
finish_build files "$files_pid"
# ThreadSanitizer needs the classic address-space layout on newer kernels.
phase "ctest in build-tsan -L unit"
(cd build-tsan && setarch "$(uname -m)" -R ctest --output-on-failure --timeout 600 -j2 -L unit) ||
  status=1
finish_job fuzz "$fuzz_pid"
phase "end"

if [ "$status" -ne 0 ]; then
  echo "test.sh: some tests failed" >&2
fi
exit "$status"
