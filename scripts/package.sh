#!/usr/bin/env bash
# Builds the Debian package quillbeck_VERSION_ARCH.deb with CPack's DEB
# generator and checks it with lintian (no error may remain). Without DIR it
# makes a clean build of the program alone in build-package/; with DIR it
# packages that build folder (the test script packages the build it tested).
# Prints the path of the package on its last line.
#   scripts/package.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-}
if [ -z "$dir" ]; then
  dir=build-package
  rm -rf "$dir"
  scripts/build.sh "$dir" -DQBK_BUILD_TESTS=OFF -DQBK_COMPRESS_DOCS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  QBK_TARGETS="quillbeck qbk_gz_docs" scripts/build.sh "$dir" -DQBK_COMPRESS_DOCS=ON >/dev/null
fi
rm -f "$dir"/quillbeck_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/quillbeck_*.deb)
# Errors fail; warnings and notes are listed in the README.
lintian --fail-on error --tag-display-limit 0 "$deb" >&2
echo "$deb"
