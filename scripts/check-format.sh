#!/usr/bin/env bash
# Fails when a C++ file of src/, tests/, fuzz/ or bench/ is not as
# clang-format (with .clang-format) would write it; names each such file.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(find src tests fuzz bench -name '*.cc' -o -name '*.h' | sort)
if ! clang-format --dry-run -Werror "${files[@]}" 2>/dev/null; then
  clang-format --dry-run -Werror "${files[@]}" 2>&1 | grep -E '^[^ ].*: error:' | cut -d: -f1 |
    sort -u | sed 's/^/check-format: not formatted: /' >&2
  echo "check-format: run clang-format -i on the files above" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as clang-format writes them"
