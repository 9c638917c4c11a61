#!/usr/bin/env bash
# Builds the Debian package quillbeck_VERSION_ARCH.deb with CPack's DEB
# generator and checks it with lintian (no error may remain), after
# installing the Debian packages that takes and nothing more
# (install-deps.sh --package; as root when one is missing). Without DIR it
# builds the program alone in build-package/ (a folder left there by an
# earlier run of the same configuration is reused, so only what changed is
# built again); with DIR it packages that build folder (the test script
# packages the build it tested).
#
# Standard error shows the steps and the build tool's own progress as the
# compiler runs; the path of the package is the last line of standard
# output.
#   scripts/package.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-}
step() { echo "package: $*" >&2; }
start=$(date +%s)
scripts/install-deps.sh --package
if [ -z "$dir" ]; then
  dir=build-package
  config=(-DQBK_BUILD_TESTS=OFF -DQBK_COMPRESS_DOCS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  # The configuration a folder was made with, and the compilers: another
  # one starts afresh.
  stamp="${config[*]} CC=${CC:-} CXX=${CXX:-}"
  if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$dir/.package-config" 2>/dev/null)" = "$stamp" ]; then
    step "reusing the build in $dir/"
  else
    rm -rf "$dir"
    mkdir -p "$dir"
    step "building afresh in $dir/"
  fi
  echo "$stamp" >"$dir/.package-config"
  step "1/3 compiling (the build tool's progress follows)"
  scripts/build.sh "$dir" "${config[@]}" >&2
else
  step "1/3 compiling in $dir/ (the build tool's progress follows)"
  QBK_TARGETS="quillbeck qbk_gz_docs" scripts/build.sh "$dir" -DQBK_COMPRESS_DOCS=ON >&2
fi
step "2/3 packing with CPack"
rm -f "$dir"/quillbeck_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/quillbeck_*.deb)
step "3/3 checking with lintian"
# Errors fail; warnings and notes are listed in the README.
lintian --fail-on error --tag-display-limit 0 "$deb" >&2
step "done in $(($(date +%s) - start)) s: $deb"
step "install it with: apt-get install ./$deb"
echo "$deb"
