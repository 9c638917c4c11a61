#!/usr/bin/env bash
# Builds the tool's own image, quillbeck/tool:latest, from a built binary
# (default build/quillbeck) and loads it into the engine the environment
# names. The image holds the binary at /quillbeck, which is its entrypoint,
# and exactly the shared libraries it loads, nothing else; quillbeck's own
# wrap step packs it. File times and owners are fixed, so the same binary
# gives the same layer.
#   scripts/tool-image.sh [BINARY] [IMAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/quillbeck}")
image=${2:-quillbeck/tool:latest}
root=$(mktemp -d /tmp/quillbeck-tool.XXXXXX)
trap 'rm -rf "$root"' EXIT

install -D -m 0755 "$binary" "$root/quillbeck"
# Debugging information stays out of the image.
strip --strip-unneeded "$root/quillbeck"
# Every library the dynamic loader resolves, and the loader itself, at the
# paths the binary asks for; and libarchive, which the binary loads when it
# first uses it, with the libraries it needs.
libdir=$(dirname "$(ldd "$binary" | awk '$1 ~ /^libc\.so/ { print $3 }')")
archive=$libdir/libarchive.so.13
[ -e "$archive" ] || { echo "tool-image: $archive is not installed" >&2; exit 1; }
{ ldd "$binary"; echo "	$archive"; ldd "$archive"; } |
  awk '/=> \// { print $3 } /^\t\// { print $1 }' | sort -u | while read -r lib; do
  install -D -m 0755 "$(realpath "$lib")" "$root$lib"
done
chown -R 0:0 "$root"
chmod 0755 "$root"
find "$root" -exec touch -h -d @0 {} +

"$binary" -v 0 -e "qbk.task('tool').wrap('$root').withConfig{
  entrypoint = { '/quillbeck' },
  labels = { ['org.opencontainers.image.title'] = 'quillbeck' },
}.as('$image')" tool
size=$(docker image inspect -f '{{.Size}}' "$image")
echo "tool-image: $image, $((size / 1024)) KiB"
