# shellcheck shell=bash
# The desktop user and their session (sourced by scripts/run.sh, as root, after common.sh): who
# the desktop user is, the environment their programs get, and running a command as them in it.
#
# A session is a file (SESSION below, written by session_new) of `KEY VALUE` lines: the user,
# their uid, gid and home, the build folder whose tools drive their app, and the environment their
# programs get, one `env NAME=VALUE` line for each variable.

# session_new SESSION BUILD: writes the session of the desktop user (the user behind sudo, else
# the caller) with the environment every program of theirs gets.
session_new() {
    local session=$1 build=$2 user uid gid home
    user=${SUDO_USER:-}
    [ -n "$user" ] && [ "$user" != root ] || user=$(id -un)
    uid=$(id -u "$user")
    gid=$(id -g "$user")
    home=$(getent passwd "$user" | cut -d: -f6)
    [ -d "$home" ] || die "the home folder of $user ($home) does not exist"
    printf '%s\n' "user $user" "uid $uid" "gid $gid" "home $home" "build $build" >"$session"
    session_add "$session" HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin \
        LANG="${LANG:-C.UTF-8}"
}

# session_add SESSION NAME=VALUE...: more of the environment the user's programs get.
session_add() {
    local session=$1 entry
    shift
    for entry in "$@"; do
        printf 'env %s\n' "$entry" >>"$session"
    done
}

# session_value SESSION KEY: the value of one of user, uid, gid, home and build.
session_value() {
    local line
    while IFS= read -r line; do
        [ "${line%% *}" != "$2" ] || { printf '%s\n' "${line#* }"; return 0; }
    done <"$1"
    return 1
}

# user_command SESSION ARRAY: sets the array named ARRAY to the command that runs what follows
# it (NAME=VALUE words first add to the environment) as the session's user, with the session's
# environment only.
user_command() {
    local line uid='' gid='' entries=()
    while IFS= read -r line; do
        case "$line" in
        "uid "*) uid=${line#uid } ;;
        "gid "*) gid=${line#gid } ;;
        "env "*) entries+=("${line#env }") ;;
        esac
    done <"$1"
    local -n command_=$2
    # shellcheck disable=SC2034 # the caller's array
    command_=(setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i "${entries[@]}")
}

# as_user SESSION [NAME=VALUE...] COMMAND...: runs COMMAND as the session's user.
as_user() {
    local as=()
    user_command "$1" as
    shift
    "${as[@]}" "$@"
}
# spawn_as_user SESSION [NAME=VALUE...] COMMAND... &: the same in the background; the job's pid
# ($!) is COMMAND's own.
spawn_as_user() {
    local as=()
    user_command "$1" as
    shift
    exec "${as[@]}" "$@"
}

# from_user_session UID VARIABLE: the value of VARIABLE in the environment of a process of the
# user, for a desktop that sudo did not pass on (the first process that has it wins).
from_user_session() {
    local uid=$1 variable=$2 pid
    # Root's own processes are daemons, not a desktop session.
    [ "$uid" != 0 ] || return 1
    for pid in $(pgrep -u "$uid" 2>/dev/null); do
        { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | sed -n "s/^$variable=//p" | head -n1 | grep . && return 0
    done
    return 1
}

# desktop_session SESSION: where the session's user has a desktop that is reachable (their
# display, the session bus and the runtime folder), adds it to the session; fails where none is.
desktop_session() {
    local session=$1 uid home runtime display wayland xauthority bus runtime_dir
    uid=$(session_value "$session" uid)
    home=$(session_value "$session" home)
    runtime=/run/user/$uid
    display=${DISPLAY:-$(from_user_session "$uid" DISPLAY || true)}
    wayland=${WAYLAND_DISPLAY:-$(from_user_session "$uid" WAYLAND_DISPLAY || true)}
    xauthority=${XAUTHORITY:-$(from_user_session "$uid" XAUTHORITY || true)}
    [ -n "$xauthority" ] || [ ! -f "$home/.Xauthority" ] || xauthority=$home/.Xauthority
    bus=${DBUS_SESSION_BUS_ADDRESS:-}
    [ -n "$bus" ] || [ ! -S "$runtime/bus" ] || bus=unix:path=$runtime/bus
    [ -n "$bus" ] || bus=$(from_user_session "$uid" DBUS_SESSION_BUS_ADDRESS || true)
    runtime_dir=
    [ ! -d "$runtime" ] || runtime_dir=$runtime
    if [ -n "$display" ] && [ -n "$bus" ] &&
        as_user "$session" DISPLAY="$display" XAUTHORITY="$xauthority" xdotool getdisplaygeometry; then
        :
    elif [ -n "$wayland" ] && [ -n "$runtime_dir" ] && [ -S "$runtime_dir/$wayland" ] && [ -n "$bus" ]; then
        :
    else
        return 1
    fi
    session_add "$session" DBUS_SESSION_BUS_ADDRESS="$bus"
    [ -z "$display" ] || session_add "$session" DISPLAY="$display"
    [ -z "$xauthority" ] || session_add "$session" XAUTHORITY="$xauthority"
    [ -z "$wayland" ] || session_add "$session" WAYLAND_DISPLAY="$wayland"
    [ -z "$runtime_dir" ] || session_add "$session" XDG_RUNTIME_DIR="$runtime_dir"
}
