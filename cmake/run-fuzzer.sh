#!/usr/bin/env bash
# Runs one libFuzzer executable for a few seconds on a scratch copy of its seed corpus.
# usage: run-fuzzer.sh <fuzzer> <seed-dir> <seconds>
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
set +e
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" 2>"$work/log"
rc=$?
set -e
tail -n 5 "$work/log"
if [ $rc -ne 0 ]; then
  echo "fuzzer failed (exit $rc):"
  tail -n 60 "$work/log"
  for f in "$work/artifacts"/*; do
    [ -f "$f" ] && { echo "input $f:"; od -A d -c "$f" | head -n 40; }
  done
  exit $rc
fi
