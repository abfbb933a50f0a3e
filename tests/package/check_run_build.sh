#!/usr/bin/env bash
# check_run_build.sh BUILD_DIR SOURCE_DIR
# What scripts/run.sh builds (the target tulvo_run) in BUILD_DIR, a Ninja build with its tests
# built: every file of the build tree that an install rule takes (the package is made from them on
# a build folder that holds nothing else), every built file that the run's scripts name, and none
# of the programs the tests run.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$build/build.ninja" ] || { echo "skipped: $build is not a Ninja build"; exit 0; }
command -v ninja >/dev/null || fail "ninja is missing"

work=$(mktemp -d /tmp/tulvo-run-build-XXXXXX)
trap 'rm -rf "$work"' EXIT
# Paths as the build names them: relative to the build folder.
relative() { sed -e "s|^$build/||" | sort -u; }

# Every file the target's build makes or reads, and every file the whole build makes (a phony
# target names no file).
ninja -C "$build" -t graph tulvo_run >"$work/graph" || fail "the build has no target tulvo_run"
sed -n 's/^"[^"]*" \[label="\([^"]*\)"\]$/\1/p' "$work/graph" | relative >"$work/run"
ninja -C "$build" -t targets all | sed -e '/: phony$/d' -e 's/: [^:]*$//' | relative >"$work/built"

# Files made when the build is configured are there without building anything.
grep -rhoE 'FILES( "[^"]*")+' --include=cmake_install.cmake "$build" | grep -o '"[^"]*"' | tr -d '"' |
    grep "^$build/" | relative >"$work/installed"
[ -s "$work/installed" ] || fail "no install rule takes a file of the build tree"
missing=$(comm -12 "$work/installed" "$work/built" | comm -23 - "$work/run")
[ -z "$missing" ] || fail "the package holds files that the run does not build: $missing"

# What the scripts take from the build folder: a built file, or the built files in a folder.
grep -ohE '\$\{?build\}?/[A-Za-z0-9_./-]+' "$src"/scripts/run.sh "$src"/scripts/lib/*.sh |
    sed -E 's|^\$\{?build\}?/||; s|/$||' | sort -u >"$work/named"
[ -s "$work/named" ] || fail "the scripts name nothing in the build folder"
while IFS= read -r path; do
    missing=$(awk -v p="$path" '$0 == p || index($0, p "/") == 1' "$work/built" | comm -23 - "$work/run")
    [ -z "$missing" ] || fail "the scripts use \$build/$path, which the run does not build: $missing"
done <"$work/named"

# The programs the tests run.
ctest --test-dir "$build" -N -V 2>/dev/null | sed -n 's/^[0-9]*: Test command: \([^ ]*\).*/\1/p' | relative >"$work/tests"
[ -s "$work/tests" ] || fail "ctest lists no tests in $build"
built_tests=$(comm -12 "$work/tests" "$work/run")
[ -z "$built_tests" ] || fail "the run builds programs of the tests: $built_tests"

echo "run build: $(wc -l <"$work/run") files for $(wc -l <"$work/installed") installed ones and" \
    "$(wc -l <"$work/named") named by the scripts; none of $(wc -l <"$work/tests") test programs"
