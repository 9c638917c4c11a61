#!/usr/bin/env bash
# Checks the Debian package: its fields and Depends, its contents, the
# unpacked program, which must run (--version, which names the packaged
# licence, and -T on the example against the engine the environment names),
# and its manual page as man renders it.
#   tests/package_test.sh DEB
set -euo pipefail
deb=$1
fail() {
  echo "package_test: $*" >&2
  exit 1
}

info=$(dpkg-deb -I "$deb")
echo "$info"
for field in "Package: quillbeck" "Section: devel" "Maintainer: " "Description: " "Depends: "; do
  grep -q "^ $field" <<<"$info" || fail "no [$field] in the control fields"
done
# Depends names the shared libraries the program loads (Lua is linked in;
# libarchive is only the tests').
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl libre2 libc6 libstdc++; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/quillbeck ./usr/share/man/man1/quillbeck.1.gz \
  ./usr/share/bash-completion/completions/quillbeck \
  ./usr/share/zsh/vendor-completions/_quillbeck ./usr/share/doc/quillbeck/README.md \
  ./usr/share/doc/quillbeck/LICENSE ./usr/share/doc/quillbeck/copyright \
  ./usr/share/doc/quillbeck/changelog.gz ./usr/share/doc/quillbeck/example/qbkfile.lua; do
  grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
done
if grep -E 'test|bench|fuzz|gtest' <<<"$contents" | grep -v 'example/test-image.sh'; then
  fail "the package holds test files"
fi
if grep -v '^\./usr/' <<<"$contents" | grep -qv '^\./$'; then
  fail "the package installs outside /usr"
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
version=$("$root/usr/bin/quillbeck" --version)
head -n 1 <<<"$version"
# The licence line names the LICENSE the package put beside the program.
licence="Released under the MIT License; its full text is in $root/usr/share/doc/quillbeck/LICENSE."
grep -qxF "$licence" <<<"$version" || fail "--version does not say [$licence]: $version"
tasks=$(cd "$root/usr/share/doc/quillbeck/example" && "$root/usr/bin/quillbeck" -T)
echo "$tasks"
grep -qx build <<<"$tasks" || fail "-T on the example lists no task [build]: $tasks"
man -l "$root/usr/share/man/man1/quillbeck.1.gz" >/dev/null 2>"$root/man.err"
[ ! -s "$root/man.err" ] || fail "man warns: $(cat "$root/man.err")"
"$(dirname "$0")/manual_test.sh" "$root/usr/share/man/man1/quillbeck.1.gz" ||
  fail "the packaged manual page does not render as it should"
echo "package_test: $deb is sound"
