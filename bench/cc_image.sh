#!/usr/bin/env bash
# What the matrix benchmark builds with, made once and kept:
#   - the image qbk-bench/cc:latest, a minimal Debian 12 with gcc, make and
#     the C library's headers (debootstrap into a folder, imported into the
#     engine that DOCKER_HOST names), made only when the engine lacks it;
#   - zlib's source as Debian ships it (apt-get source, through an apt
#     source list of its own made from the host's: nothing of the host's apt
#     set-up is changed), unpacked once into $QBK_BENCH_CACHE/zlib.
# Prints the source's folder. Needs root for debootstrap, and the Debian
# archive the host's apt uses. Installs debootstrap when it is missing.
#   bench/cc_image.sh
set -euo pipefail
image=${QBK_BENCH_CC_IMAGE:-qbk-bench/cc:latest}
cache=${QBK_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillbeck-bench}
mkdir -p "$cache"

if ! docker image inspect "$image" >/dev/null 2>&1; then
  command -v debootstrap >/dev/null || apt-get install -y -q debootstrap >&2
  root=$(mktemp -d -p "$cache")
  trap 'rm -rf "$root"' EXIT
  echo "making $image (debootstrap, a few minutes)" >&2
  debootstrap --variant=minbase --include=gcc,make,libc6-dev bookworm "$root" >&2
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
  tar -C "$root" -c . | docker import -c 'CMD ["/bin/sh"]' - "$image" >/dev/null
fi

if [ ! -f "$cache/zlib/configure" ]; then
  apt=$cache/apt
  rm -rf "$apt" "$cache/zlib" "$cache/src"
  mkdir -p "$apt/lists/partial" "$apt/parts" "$cache/src"
  # The host's own archive, for sources: every deb822 stanza, and each
  # one-line entry, of its list, as deb-src.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    case $f in
      *.sources) sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/parts/$(basename "$f")" ;;
      *) sed -n 's/^deb /deb-src /p' "$f" >"$apt/parts/$(basename "$f")" ;;
    esac
  done
  opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/parts"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  apt-get "${opts[@]}" -q update >&2
  # The newest version that the archive still serves (a mirror may list a
  # security update whose files it does not hold).
  for v in $(apt-cache "${opts[@]}" showsrc zlib | sed -n 's/^Version: //p'); do
    (cd "$cache/src" && apt-get "${opts[@]}" -q source --download-only "zlib=$v" >&2) && break
  done
  (cd "$cache/src" && dpkg-source -x ./zlib_*.dsc zlib >&2)
  mv "$cache/src/zlib" "$cache/zlib"
  rm -rf "$cache/src" "$apt"
fi
echo "$cache/zlib"
