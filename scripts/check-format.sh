#!/usr/bin/env bash
# Checks that every C and C++ source of the tree is formatted by the
# project's .clang-format; with --fix, formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format)
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
if [ "${1:-}" = "--fix" ]; then
  "$format" -i "${sources[@]}"
  exit 0
fi
if ! "$format" --dry-run --Werror "${sources[@]}" 2>/tmp/quill-format.$$; then
  grep -m 20 'error:' /tmp/quill-format.$$ >&2 || true
  rm -f /tmp/quill-format.$$
  echo "check-format: some sources differ from .clang-format; run scripts/check-format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/quill-format.$$
echo "check-format: ${#sources[@]} sources formatted"
