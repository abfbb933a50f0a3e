# shellcheck shell=bash
# The desktop user's app (sourced by scripts/run.sh, as root, after common.sh, record.sh and
# user.sh): starting the installed Tulvo in their session and sending it control requests through
# its control socket.

# control_socket SESSION: where the app's control socket is for the environment the app was given.
control_socket() {
    local line data
    data=$(session_value "$1" home)/.local/share
    while IFS= read -r line; do
        case "$line" in "env XDG_DATA_HOME=/"*) data=${line#env XDG_DATA_HOME=} ;; esac
    done <"$1"
    echo "$data/org.tulvo.Tulvo/control/control.sock"
}

# app_control SESSION REQUEST...: one control request as the session's user; prints the answer.
app_control() {
    local session=$1 build socket
    shift
    build=$(session_value "$session" build)
    socket=$(control_socket "$session")
    as_user "$session" "$build/tests/tools/control_request" --socket "$socket" "$@"
}

# start_app SESSION LOG [PROBE]: starts the installed app for the session's user unless one of
# theirs already answers. With PROBE, the app runs with the build's test probe listening there (a
# Qt plugin of the build tree, never installed), which finds what the screenshots click.
start_app() {
    local session=$1 log=$2 probe=${3:-} build with=()
    if app_control "$session" list >/dev/null 2>&1; then
        say "Tulvo is already running for $(session_value "$session" user)"
        return 0
    fi
    if [ -n "$probe" ]; then
        build=$(session_value "$session" build)
        with=(QT_PLUGIN_PATH="$build/testplugins" QT_QPA_GENERIC_PLUGINS="tulvoprobe:$probe")
    fi
    spawn_as_user "$session" "${with[@]}" /usr/bin/Tulvo >"$log" 2>&1 &
    remember Tulvo $!
    wait_for 60 "Tulvo's control socket" app_control "$session" list
}
