#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the release build, the
# sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer) and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

step() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }
step "format"
scripts/check-format.sh
for preset in release asan fuzz; do
    step "configure $preset"
    cmake --preset "$preset" >/dev/null
    step "build $preset"
    cmake --build --preset "$preset"
    step "test $preset"
    ctest --preset "$preset"
done
step "all tests passed"
