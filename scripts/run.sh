#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts what exists of Tulvo:
# tulvo-netd (the network-extension service) with the freshly built TulvoTunnel provider.
# It runs in the foreground; Ctrl-C stops it and every tunnel it started.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release

build=$PWD/build/release
netd=$build/platform/netext/tulvo-netd
provider=$build/TulvoTunnel/TulvoTunnel
if [ "$(id -u)" -ne 0 ]; then
    echo "run: built in $build; tulvo-netd runs as root: sudo $0" >&2
    exit 1
fi
echo "run: starting tulvo-netd on /run/tulvo/netd.sock with the provider $provider"
echo "run: the desktop app is not built yet; apps talk to tulvo-netd through platform/netext (see PROTOCOL.md)"
exec "$netd" --provider "$provider" "$@"
