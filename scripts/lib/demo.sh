# shellcheck shell=bash
# The demo peer (sourced by scripts/run.sh after common.sh, record.sh, user.sh and app.sh):
# wireguard-go with its tunnel interface, and an iperf3 server behind it, in a network namespace of
# its own; and the tunnel "Demo" for it in the desktop user's Tulvo. The keys are made afresh for
# every run and kept only in the run's folder (root, 0700) until the tunnel is imported.
#
# The tunnel provider sends its WireGuard traffic out of this machine's primary network interface
# only (its socket is bound to that interface), so the peer's UDP socket must be reachable there:
# wireguard-go runs in this namespace and listens on this machine's own address of that
# interface, and its tunnel interface is moved into the demo namespace. Inside the tunnel the peer
# is 198.19.203.1 and this machine 198.19.203.2 (198.18.0.0/15 is the range set aside for network
# tests); the tunnel routes only 198.19.203.0/24.

demo_ns=tulvo-demo
demo_wg=tulvodemo
demo_tunnel_peer=198.19.203.1
demo_tunnel_self=198.19.203.2

# Whether the demo's tunnel addresses are free on this machine.
demo_addresses_free() {
    ! ip -o addr show | grep -q "inet 198\.19\.203\." && ! ip route show | grep -q "^198\.19\.203\."
}

# This machine's address on the interface of its default route (IPv4, else IPv6 in brackets).
primary_address() {
    local family dev address
    for family in -4 -6; do
        dev=$(ip "$family" route show default 2>/dev/null | sed -n 's/.* dev \([^ ]*\).*/\1/p' | head -n1)
        [ -n "$dev" ] || continue
        address=$(ip "$family" -o addr show dev "$dev" scope global | awk '{print $4}' | cut -d/ -f1 | head -n1)
        [ -n "$address" ] || continue
        if [ "$family" = -6 ]; then echo "[$address]"; else echo "$address"; fi
        return 0
    done
    return 1
}

# A UDP port of this machine that nothing listens on.
free_udp_port() {
    local port
    for port in $(seq 51820 51899); do
        ss -Hlun "sport = :$port" | grep -q . || { echo "$port"; return 0; }
    done
    return 1
}

# Starts the peer side and writes the tunnel's configuration text to FILE (mode 0600).
demo_peer_up() {
    local dir=$1 conf=$2 peer_key client_key address port
    demo_addresses_free || die "the demo's tunnel addresses (198.19.203.0/24) are in use here"
    address=$(primary_address) || die "the demo needs a network connection: this machine has no default route"
    port=$(free_udp_port) || die "no free UDP port for the demo peer (51820 to 51899 are all taken)"
    ip netns add "$demo_ns"
    remember_value demo-namespace "$demo_ns"
    ip -n "$demo_ns" link set lo up

    (
        umask 077
        wg genkey >"$dir/peer.key"
        wg genkey >"$dir/client.key"
    )
    peer_key=$(wg pubkey <"$dir/peer.key")
    client_key=$(wg pubkey <"$dir/client.key")

    WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$demo_wg" >"$dir/wireguard-go.log" 2>&1 &
    remember wireguard-go $!
    wait_for 30 "wireguard-go" wg show "$demo_wg"
    wg set "$demo_wg" private-key "$dir/peer.key" listen-port "$port" \
        peer "$client_key" allowed-ips "$demo_tunnel_self/32"
    rm -f "$dir/peer.key"
    ip link set "$demo_wg" up
    # The tunnel interface moves; wireguard-go's socket stays in this namespace.
    ip link set "$demo_wg" netns "$demo_ns"
    ip -n "$demo_ns" addr add "$demo_tunnel_peer/24" dev "$demo_wg"
    ip -n "$demo_ns" link set "$demo_wg" up

    ip netns exec "$demo_ns" iperf3 --server --bind "$demo_tunnel_peer" >"$dir/iperf3.log" 2>&1 &
    remember iperf3 $!

    (
        umask 077
        cat >"$conf" <<EOF
[Interface]
PrivateKey = $(cat "$dir/client.key")
Address = $demo_tunnel_self/32

[Peer]
PublicKey = $peer_key
AllowedIPs = 198.19.203.0/24
Endpoint = $address:$port
PersistentKeepalive = 25
EOF
    )
    rm -f "$dir/client.key"
}

# Removes the namespace, and with it the peer's tunnel interface.
demo_peer_down() {
    local ns
    ns=$(recalled demo-namespace)
    [ -n "$ns" ] || return 0
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    forget demo-namespace
}

# tunnels_match SESSION FILTER VALUE REQUEST...: whether the answer to the control request lists a
# tunnel that the jq FILTER (with $value set to VALUE) holds true for.
tunnels_match() {
    local session=$1 filter=$2 value=$3
    shift 3
    app_control "$session" "$@" | jq -e --arg value "$value" "any(.tunnels._0[]?; $filter)" >/dev/null 2>&1
}

# has_tunnel SESSION NAME: whether the user's Tulvo has a tunnel of this name.
# shellcheck disable=SC2016 # $value is jq's
has_tunnel() { tunnels_match "$1" '.name == $value' "$2" list; }
handshake_done() { tunnels_match "$1" '.hasCompletedHandshake == true' '' status "$2"; }
# shellcheck disable=SC2016 # $value is jq's
tunnel_state_is() { tunnels_match "$1" '.state == $value' "$3" status "$2"; }

# demo_tunnel_up SESSION FILE: imports the demo tunnel from FILE into the user's Tulvo and
# connects it.
demo_tunnel_up() {
    local session=$1 conf=$2 answer
    answer=$(app_control "$session" import Demo <"$conf") || die "the demo tunnel was not imported: $answer"
    rm -f "$conf"
    remember_value demo-tunnel Demo
    answer=$(app_control "$session" up Demo) || die "the demo tunnel did not connect: $answer"
    wait_for 60 "the demo tunnel's handshake" handshake_done "$session" Demo
}

# demo_tunnel_down SESSION: disconnects and removes the demo tunnel this run imported (the
# tunnel's device and routes go with the disconnect).
demo_tunnel_down() {
    local session=$1
    [ -n "$(recalled demo-tunnel)" ] || return 0
    if app_control "$session" status Demo >/dev/null 2>&1; then
        app_control "$session" down Demo >/dev/null 2>&1 || true
        local deadline=$((SECONDS + 30))
        until tunnel_state_is "$session" Demo disconnected || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
        app_control "$session" remove Demo >/dev/null 2>&1 || true
    fi
    forget demo-tunnel
}
