#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts what exists of Tulvo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
echo "run: built the release preset in build/release; nothing to start yet"
