#!/usr/bin/env bash
# ServiceUnitTest.sh UNIT: the installed unit of tulvo-netd confines it (and the provider it
# starts): systemd-analyze's offline security review reads every line of it (a line it ignores,
# as a misspelt key or a value it cannot parse, confines nothing) and rates its exposure 4.0 or
# better. Skipped (77) where systemd-analyze is missing (scripts/setup.sh installs it).
set -euo pipefail
unit=$1
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }
[ -f "$unit" ] || { echo "FAIL: no unit at $unit"; exit 1; }
review=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || true
overall=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$review")
ignored=$(grep -E "^[^ ]*\.service:[0-9]+:" <<<"$review" || true)
[ -z "$ignored" ] || { printf '%s\n' "$ignored"; echo "FAIL: systemd-analyze ignores lines of the unit"; exit 1; }
[ -n "$overall" ] || { printf '%s\n' "$review"; echo "FAIL: systemd-analyze gave no exposure level"; exit 1; }
if awk -v level="$overall" 'BEGIN { exit !(level > 4.0) }'; then
    grep '✗' <<<"$review" || true
    echo "FAIL: the unit's exposure is $overall, more than 4.0"
    exit 1
fi
echo "tulvo-netd.service: exposure $overall"
