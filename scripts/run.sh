#!/usr/bin/env bash
# usage: scripts/run.sh [--demo | --no-demo] [--screenshots DIR]
#        scripts/run.sh stop
#
# Brings the whole system up on this machine (Debian 12, as root or with sudo): installs the
# packages it lacks, builds of the release preset what the package holds and the tools of the
# build tree it drives (not the tests), makes the Debian package and installs it (into /usr; it
# creates the group netdev and, where systemd runs, enables and starts tulvo-netd), starts
# tulvo-netd itself where systemd does not run, and starts Tulvo for the desktop user (the user
# behind sudo) on their display and session bus.
#
# On a first run (the user has no tunnel named "Demo") it offers the demo: a WireGuard peer
# (wireguard-go, its tunnel interface in a network namespace of its own with an iperf3 server
# behind it; scripts/lib/demo.sh says why its socket stays outside) and the tunnel "Demo" for it,
# imported into the user's Tulvo through its control socket. With no display reachable it runs
# the app on a virtual display with a tray host, connects the demo tunnel and writes screenshots
# of the tray panel, the dashboard, its graph, the editor, the diagnostics and the settings (those
# the app opens, each opened with real clicks as a person opens it) to a folder it names.
#
# It stays in the foreground; Ctrl-C (or `scripts/run.sh stop` from another terminal) takes
# down everything it started: the demo tunnel (its device and routes), the demo's namespace and
# processes, the app and the virtual display, and tulvo-netd unless systemd runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$src/build/release

if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "run: run this as root (or install sudo)" >&2; exit 1; }
    exec sudo -- "$0" "$@"
fi
# The command that stops this run, as its caller types it: through sudo when they came through it.
stop_command="$0 stop"
[ -z "${SUDO_USER:-}" ] || stop_command="sudo $stop_command"

# shellcheck source=scripts/lib/common.sh
. scripts/lib/common.sh
# shellcheck source=scripts/lib/record.sh
. scripts/lib/record.sh
# shellcheck source=scripts/lib/user.sh
. scripts/lib/user.sh
# shellcheck source=scripts/lib/virtual-desktop.sh
. scripts/lib/virtual-desktop.sh
# shellcheck source=scripts/lib/app.sh
. scripts/lib/app.sh
# shellcheck source=scripts/lib/screenshots.sh
. scripts/lib/screenshots.sh
# shellcheck source=scripts/lib/demo.sh
. scripts/lib/demo.sh

netd_socket=/run/tulvo/netd.sock
# What reaches the desktop user's programs, for this run and for `run.sh stop` (scripts/lib/user.sh).
session=$state_dir/session
# The virtual desktop's own record, where this run starts one.
desktop_state=$state_dir/desktop

demo=ask
shots=
command=run
while [ $# -gt 0 ]; do
    case "$1" in
    --demo) demo=yes ;;
    --no-demo) demo=no ;;
    --screenshots) shots=$2; shift ;;
    stop) command=stop ;;
    *) die "usage: scripts/run.sh [--demo | --no-demo] [--screenshots DIR] | scripts/run.sh stop" ;;
    esac
    shift
done

# Takes down what the run recorded in the state folder, in reverse order of starting it.
take_down() {
    [ -d "$state_dir" ] || return 0
    [ ! -f "$session" ] || demo_tunnel_down "$session"
    stop_remembered
    [ ! -d "$desktop_state" ] || virtual_desktop_stop "$desktop_state"
    demo_peer_down
    [ -n "${keep_logs:-}" ] || rm -rf "$(recalled run-dir)"
    rm -rf "$state_dir"
}

if [ "$command" = stop ]; then
    runner=$(recalled runner)
    if [ -n "$runner" ] && [ "$runner" != $$ ] && kill -0 "$runner" 2>/dev/null; then
        # The running run.sh takes everything down itself; wait for it.
        kill -TERM "$runner"
        wait_for 90 "run.sh ($runner) to stop" sh -c "! kill -0 $runner 2>/dev/null"
    else
        take_down
    fi
    say "stopped"
    exit 0
fi

# Leftovers of a run that did not end cleanly go first.
if [ -d "$state_dir" ]; then
    runner=$(recalled runner)
    if [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null; then
        die "another run ($runner) is still going; stop it with: $stop_command"
    fi
    say "cleaning up after an earlier run"
    take_down
fi

scripts/setup.sh

# Build as the owner of the source tree, so that the build folder stays theirs.
owner=$(stat -c %U "$src")
as_owner() {
    if [ "$owner" = root ]; then "$@"; else setpriv --reuid="$owner" --regid="$(id -g "$owner")" --init-groups -- "$@"; fi
}
as_owner cmake --preset release >/dev/null
# Only what the package holds and the tools this run drives: the tests are left to scripts/test.sh.
as_owner cmake --build --preset run
say "making the package"
as_owner cpack --config "$build/CPackConfig.cmake" -B "$build/package" >"$build/package.log" 2>&1 ||
    { cat "$build/package.log" >&2; die "cpack failed"; }
deb=$(ls "$build"/package/tulvo_*.deb)
say "installing $(basename "$deb")"
dpkg -i "$deb" >/dev/null || { apt-get install -f -y -qq >/dev/null && dpkg -i "$deb" >/dev/null; } ||
    die "the package did not install"

install -d -m 0700 "$state_dir"
remember_value runner $$
# The run's logs and the demo's files; removed at the end unless the run failed.
run_dir=$(mktemp -d /tmp/tulvo-run-XXXXXX)
chmod 0755 "$run_dir"
remember_value run-dir "$run_dir"
trap 'exit 130' INT
trap 'exit 143' TERM
sleeper=
finish() {
    local status=$1
    trap - EXIT INT TERM
    [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null || true
    say "taking down what this run started"
    case "$status" in
    0 | 130 | 143) take_down ;;
    *)
        keep_logs=1 take_down
        say "the run failed; its logs are in $run_dir"
        ;;
    esac
    exit "$status"
}
trap 'finish $?' EXIT

# tulvo-netd: the package's service where systemd runs, else a process of this run.
if [ -d /run/systemd/system ]; then
    systemctl is-active --quiet tulvo-netd || systemctl restart tulvo-netd
    say "tulvo-netd runs as the systemd service tulvo-netd.service"
else
    # Another tulvo-netd (a test's, in a namespace of its own) is not this machine's: only one
    # listening on the system socket is.
    if ss -Hxl "src $netd_socket" 2>/dev/null | grep -q .; then
        say "tulvo-netd is already running on $netd_socket"
    else
        /usr/sbin/tulvo-netd >"$run_dir/tulvo-netd.log" 2>&1 &
        remember tulvo-netd $!
        wait_for 30 "tulvo-netd's socket" test -S "$netd_socket"
        say "tulvo-netd runs in the background (pid $!, log $run_dir/tulvo-netd.log)"
    fi
fi

session_new "$session" "$build"
user=$(session_value "$session" user)
if [ "$user" != root ] && ! id -nG "$user" | tr ' ' '\n' | grep -qx netdev; then
    usermod -aG netdev "$user"
    say "added $user to the group netdev, which may use tulvo-netd (takes effect at the next login)"
fi
probe=
if desktop_session "$session"; then
    desktop=1
else
    say "no display is reachable: starting a virtual one (Xvfb) with a tray host for $user"
    virtual_desktop_start "$run_dir/desktop" "$desktop_state" "$session"
    mapfile -t entries < <(virtual_desktop_env "$desktop_state")
    session_add "$session" "${entries[@]}"
    desktop=virtual
    # On a virtual desktop the app runs with the build's test probe, which finds the buttons the
    # screenshots need.
    probe=$run_dir/desktop/runtime/tulvo-probe.sock
fi

start_app "$session" "$run_dir/Tulvo.log" "$probe"
say "Tulvo runs for $user"

if [ "$demo" = ask ]; then
    if has_tunnel "$session" Demo; then
        demo=no
    elif [ -t 0 ] && [ "$desktop" = 1 ]; then
        read -r -p "run: set up a demo peer and the tunnel \"Demo\" for it? [Y/n] " answer
        case "$answer" in [nN]*) demo=no ;; *) demo=yes ;; esac
    else
        demo=yes
    fi
fi
if [ "$demo" = yes ]; then
    has_tunnel "$session" Demo && die "$user already has a tunnel named \"Demo\"; rename it or run with --no-demo"
    say "starting the demo peer (wireguard-go in the namespace $demo_ns)"
    demo_peer_up "$run_dir" "$state_dir/demo.conf"
    demo_tunnel_up "$session" "$state_dir/demo.conf"
    say "the tunnel \"Demo\" is connected: try  ping $demo_tunnel_peer  or  iperf3 -c $demo_tunnel_peer"
fi

if [ "$desktop" = virtual ]; then
    [ -n "$shots" ] || shots=$build/run-screenshots
    install -d -o "$(session_value "$session" uid)" -g "$(session_value "$session" gid)" "$shots"
    say "writing screenshots to $shots"
    tunnel=()
    [ "$demo" != yes ] || tunnel=(Demo "$demo_tunnel_peer")
    if take_screenshots "$session" "$probe" "$shots" "${tunnel[@]}"; then
        say "the screenshots are in $shots"
    else
        say "no screenshots: the app opened no dashboard on the virtual display; the system keeps running"
    fi
fi

say "running; stop with Ctrl-C or: $stop_command"
while true; do
    sleep 3600 &
    sleeper=$!
    wait "$sleeper" || true
done
