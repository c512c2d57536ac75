#!/usr/bin/env bash
# Formats the tree's C++ files (*.cpp, *.h known to git) with clang-format 14 and .clang-format.
#   scripts/format.sh          rewrites the files in place
#   scripts/format.sh --check  changes nothing; lists the files that differ and exits 1 if any
set -euo pipefail

cd "$(dirname "$0")/.."
mode="${1:-}"
if [ -n "$mode" ] && [ "$mode" != "--check" ]; then
  echo "usage: scripts/format.sh [--check]" >&2
  exit 2
fi

FORMAT="$(command -v clang-format-14 || command -v clang-format || true)"
if [ -z "$FORMAT" ]; then
  echo "format: clang-format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
if [ "$mode" != "--check" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -n 50 "$FORMAT" -i --style=file
  exit 0
fi

status=0
for f in "${files[@]}"; do
  if ! "$FORMAT" --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    status=1
  fi
done
exit "$status"
