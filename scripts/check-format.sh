#!/usr/bin/env bash
# Fails when a C or C++ file of the tree differs from what the root .clang-format makes of it.
# scripts/check-format.sh --fix rewrites the files instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')
if [ "${1:-}" = "--fix" ]; then
    clang-format-14 -i "${files[@]}"
    exit 0
fi
if ! clang-format-14 --dry-run --Werror "${files[@]}" 2>/tmp/tulvo-format.$$; then
    grep -E '^[^ ].*: (error|warning):' /tmp/tulvo-format.$$ | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2
    rm -f /tmp/tulvo-format.$$
    echo "format: run scripts/check-format.sh --fix" >&2
    exit 1
fi
rm -f /tmp/tulvo-format.$$
