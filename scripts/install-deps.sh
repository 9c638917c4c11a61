#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, named by one option:
#   --build    building the program (scripts/build.sh with
#              -DQBK_BUILD_TESTS=OFF, cmake --install)
#   --package  building it and making its Debian package (scripts/package.sh:
#              CPack, dpkg-shlibdeps, lintian)
#   --example  building it and running the example against a local engine and
#              registry (scripts/run-example.sh)
#   (none)     all of the above, and what the tests and benchmarks need
#              (scripts/test.sh)
# Idempotent: packages already present are left alone, and nothing is asked
# of apt when none is missing.
set -euo pipefail

build=(
  build-essential cmake ninja-build pkg-config
  liblua5.2-dev libre2-dev libcurl4-openssl-dev nlohmann-json3-dev
  libarchive-dev libssl-dev
)
# CPack's DEB generator reads the binary with file(1) before it asks
# dpkg-shlibdeps (of build-essential's dpkg-dev) for the Depends.
package=(file lintian)
# The engine, the registry (with htpasswd), and busybox-static for the
# example's image.
example=(docker.io docker-registry apache2-utils busybox-static curl)
tests=(
  lld git lua5.2 libgtest-dev libgmock-dev libbenchmark-dev
  openssl podman hyperfine time
  mandoc man-db bsdextrautils libxml2-utils
  clang libclang-rt-14-dev clang-format
)

if (($# > 1)); then
  echo "usage: install-deps.sh [--build | --package | --example]" >&2
  exit 2
fi
case "${1:-}" in
  --build) packages=("${build[@]}") ;;
  --package) packages=("${build[@]}" "${package[@]}") ;;
  --example) packages=("${build[@]}" "${example[@]}") ;;
  "") packages=("${build[@]}" "${package[@]}" "${example[@]}" "${tests[@]}") ;;
  *)
    echo "usage: install-deps.sh [--build | --package | --example]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing; install them as root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}" >&2
apt-get update -qq
# The engine and the registry are started by our own scripts; keep the
# package scripts from trying to start services in a container.
apt-get install -y -qq --no-install-recommends "${missing[@]}"
