# shellcheck shell=bash
# A virtual desktop for a user whose own is not reachable (sourced by scripts/run.sh, as root,
# after common.sh, record.sh and user.sh): an X server (Xvfb) only they can use (an authorisation
# cookie of their own), a session bus, a Secret Service (gnome-keyring, unlocked, keeping its items
# in the desktop's folder) and a tray host (trayer), all running as the user. The build's
# virtual_desktop tool starts and ends them, from the code the tests' desktop runs.
#
#   virtual_desktop_start DIR STATE SESSION   starts it for the session's user, its files in DIR
#   virtual_desktop_env STATE                 what it hands back: the environment (NAME=VALUE lines:
#                                             the display, its authorisation, the runtime folder
#                                             and the session bus) its programs get
#   virtual_desktop_stop STATE                takes it down
#
# STATE is a folder only root reaches, where it keeps what it started and hands back.

virtual_desktop_start() {
    local dir=$1 state=$2 session=$3 user build pid
    user=$(session_value "$session" user)
    build=$(session_value "$session" build)
    install -d -m 0700 "$state"
    # A dark panel (the tint, fully opaque): where a tray icon drawn in dark ink would vanish. The
    # bus starts the session's services on demand, as a desktop's does.
    "$build/tests/tools/virtual_desktop" --user "$user" --dir "$dir" --environment "$state/environment" \
        --bus-activation --env LANG="${LANG:-C.UTF-8}" \
        --tray-look "--height 32 --transparent true --alpha 0 --tint 0x2b2b2b --iconspacing 4" \
        >"$dir.log" 2>&1 &
    pid=$!
    list_process "$state/processes" virtual_desktop $pid
    wait_for 60 "the virtual desktop (see $dir.log)" sh -c "test -s '$state/environment' || ! kill -0 $pid"
    [ -s "$state/environment" ] || die "the virtual desktop did not start: $(cat "$dir.log")"
}

virtual_desktop_env() { cat "$1/environment"; }

virtual_desktop_stop() {
    stop_listed "$1/processes"
    rm -rf "$1"
}
