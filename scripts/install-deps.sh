#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build lld pkg-config git
  liblua5.2-dev lua5.2 libre2-dev libcurl4-openssl-dev nlohmann-json3-dev
  libarchive-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  docker.io docker-registry apache2-utils busybox-static openssl curl podman
  hyperfine time
  mandoc lintian libxml2-utils
  clang libclang-rt-14-dev clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The engine and the registry are started by our own scripts; keep the
  # package scripts from trying to start services in a container.
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
