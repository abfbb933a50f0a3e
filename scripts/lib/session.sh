# shellcheck shell=bash
# Shared by scripts/run.sh and scripts/screenshots.sh (sourced, as root): the desktop user and
# their session, a virtual desktop where none is reachable, the app, its control socket, and the
# record of everything a run started so that Ctrl-C or `run.sh stop` can take it down again.

state_dir=/run/tulvo-run
netd_socket=/run/tulvo/netd.sock

say() { printf 'run: %s\n' "$*"; }
die() {
    printf 'run: %s\n' "$*" >&2
    exit 1
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds; dies at the deadline.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$deadline" ] || die "gave up waiting for $what after ${seconds}s"
        sleep 0.2
    done
}

# ---- the record of a run -------------------------------------------------------------------

# remember NAME PID: a process this run started, stopped in reverse order by forget_all.
remember() { echo "$1 $2" >>"$state_dir/processes"; }
remember_value() { printf '%s\n' "$2" >"$state_dir/$1"; }
recalled() { cat "$state_dir/$1" 2>/dev/null || true; }

# stop_process PID: SIGTERM, then SIGKILL when it is still there after 10 s.
stop_process() {
    local pid=$1 i
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        # A child of this shell stays a zombie until it is reaped.
        if [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = Z ]; then
            wait "$pid" 2>/dev/null || true
            return 0
        fi
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

stop_remembered() {
    [ -f "$state_dir/processes" ] || return 0
    local name pid
    tac "$state_dir/processes" | while read -r name pid; do
        stop_process "$pid"
    done
    rm -f "$state_dir/processes"
}

# ---- the desktop user -----------------------------------------------------------------------

# Sets user, uid, gid and home: the user behind sudo, else the caller.
find_desktop_user() {
    user=${SUDO_USER:-}
    [ -n "$user" ] && [ "$user" != root ] || user=$(id -un)
    uid=$(id -u "$user")
    gid=$(id -g "$user")
    home=$(getent passwd "$user" | cut -d: -f6)
    [ -d "$home" ] || die "the home folder of $user ($home) does not exist"
}

# The value of VARIABLE in the environment of a process of the desktop user, for a desktop that
# sudo did not pass on (the first process that has it wins).
from_user_session() {
    local variable=$1 pid
    # Root's own processes are daemons, not a desktop session.
    [ "$uid" != 0 ] || return 1
    for pid in $(pgrep -u "$uid" 2>/dev/null); do
        { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | sed -n "s/^$variable=//p" | head -n1 | grep . && return 0
    done
    return 1
}

# Sets the environment the user's programs get (session_env) and whether a desktop is
# reachable (desktop=1): their display, the session bus and the runtime folder.
find_user_session() {
    local runtime=/run/user/$uid
    display=${DISPLAY:-$(from_user_session DISPLAY || true)}
    wayland=${WAYLAND_DISPLAY:-$(from_user_session WAYLAND_DISPLAY || true)}
    xauthority=${XAUTHORITY:-$(from_user_session XAUTHORITY || true)}
    [ -n "$xauthority" ] || [ ! -f "$home/.Xauthority" ] || xauthority=$home/.Xauthority
    bus=${DBUS_SESSION_BUS_ADDRESS:-}
    [ -n "$bus" ] || [ ! -S "$runtime/bus" ] || bus=unix:path=$runtime/bus
    [ -n "$bus" ] || bus=$(from_user_session DBUS_SESSION_BUS_ADDRESS || true)
    runtime_dir=
    [ ! -d "$runtime" ] || runtime_dir=$runtime
    session_env=(HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin
        LANG="${LANG:-C.UTF-8}")
    desktop=0
    if [ -n "$display" ] && [ -n "$bus" ] &&
        as_user_with DISPLAY="$display" XAUTHORITY="$xauthority" -- xdotool getdisplaygeometry; then
        desktop=1
    elif [ -n "$wayland" ] && [ -n "$runtime_dir" ] && [ -S "$runtime_dir/$wayland" ] && [ -n "$bus" ]; then
        desktop=1
    fi
    if [ "$desktop" = 1 ]; then
        session_env+=(DBUS_SESSION_BUS_ADDRESS="$bus")
        [ -z "$display" ] || session_env+=(DISPLAY="$display")
        [ -z "$xauthority" ] || session_env+=(XAUTHORITY="$xauthority")
        [ -z "$wayland" ] || session_env+=(WAYLAND_DISPLAY="$wayland")
        [ -z "$runtime_dir" ] || session_env+=(XDG_RUNTIME_DIR="$runtime_dir")
    fi
}

# as_user COMMAND...: runs COMMAND as the desktop user with session_env only.
as_user() { setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i "${session_env[@]}" "$@"; }
# spawn_as_user COMMAND... &: the same in the background; the job's pid ($!) is COMMAND's own.
spawn_as_user() { exec setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i "${session_env[@]}" "$@"; }
# as_user_with NAME=VALUE... -- COMMAND...: the same with more variables.
as_user_with() {
    local extra=()
    while [ "$1" != -- ]; do
        extra+=("$1")
        shift
    done
    shift
    setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i "${session_env[@]}" "${extra[@]}" "$@"
}

# ---- a virtual desktop ------------------------------------------------------------------------

# Starts, as the desktop user, an X server (Xvfb) only they can use (an authorisation cookie of
# their own), a session bus, a Secret Service (gnome-keyring, unlocked, keeping its items in
# the run's folder) and a tray host (trayer), and points session_env at them.
start_virtual_desktop() {
    local dir=$1 cookie n
    install -d -m 0700 -o "$uid" -g "$gid" "$dir" "$dir/runtime" "$dir/keyring"
    cookie=$(mcookie)
    # The server takes every cookie of its file; the client entry is added once the number is known.
    as_user xauth -q -f "$dir/Xauthority" add "localhost/unix:999" MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
    spawn_as_user Xvfb -displayfd 5 -auth "$dir/Xauthority" -nolisten tcp -screen 0 1280x800x24 \
        5>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    remember Xvfb $!
    wait_for 30 "the virtual display" test -s "$dir/display"
    n=$(head -n1 "$dir/display")
    as_user xauth -q -f "$dir/Xauthority" add ":$n" MIT-MAGIC-COOKIE-1 "$cookie"
    display=:$n
    xauthority=$dir/Xauthority
    session_env+=(DISPLAY="$display" XAUTHORITY="$xauthority" XDG_RUNTIME_DIR="$dir/runtime")

    cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    spawn_as_user dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/bus.log" 2>&1 &
    remember dbus-daemon $!
    wait_for 30 "the session bus" test -S "$dir/runtime/bus"
    bus=unix:path=$dir/runtime/bus
    session_env+=(DBUS_SESSION_BUS_ADDRESS="$bus")

    # A throwaway password: the keyring lives only as long as this run.
    head -c 24 /dev/urandom | base64 | tr -d '\n' >"$dir/keyring/password"
    chown "$uid:$gid" "$dir/keyring/password"
    chmod 0600 "$dir/keyring/password"
    spawn_as_user env XDG_DATA_HOME="$dir/keyring" gnome-keyring-daemon --foreground --unlock --components=secrets \
        <"$dir/keyring/password" >"$dir/keyring.log" 2>&1 &
    remember gnome-keyring-daemon $!
    wait_for 30 "the keyring" as_user dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets
    rm -f "$dir/keyring/password"

    spawn_as_user trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
        --transparent false --tint 0x2b2b2b --iconspacing 4 >"$dir/trayer.log" 2>&1 &
    remember trayer $!
    wait_for 30 "the tray host" as_user xdotool search --class trayer
    desktop=virtual
}

# screenshot FILE [WINDOW]: the window, or the whole virtual screen.
screenshot() {
    as_user "$build/tests/tools/screenshot" "$@"
}

# The X id of the first visible window whose title matches the pattern, or nothing.
window_named() { as_user xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }

# The visible windows of the app (X ids), newest last.
app_windows() { as_user xdotool search --onlyvisible --class Tulvo 2>/dev/null || true; }

# Clicks the middle of the tray host, where the app's only icon sits.
click_tray_icon() {
    local tray
    tray=$(as_user xdotool search --onlyvisible --class trayer | head -n1)
    as_user xdotool mousemove --window "$tray" 16 16 click 1
}

# ---- the app ----------------------------------------------------------------------------------

# Where the app's control socket is for the environment the app was given.
control_socket() {
    local data=$home/.local/share
    local entry
    for entry in "${session_env[@]}"; do
        case "$entry" in XDG_DATA_HOME=/*) data=${entry#XDG_DATA_HOME=} ;; esac
    done
    echo "$data/org.tulvo.Tulvo/control/control.sock"
}

# app_control REQUEST...: one control request as the desktop user; prints the answer.
app_control() { as_user "$build/tests/tools/control_request" --socket "$(control_socket)" "$@"; }

# Starts the installed app for the desktop user unless one of theirs already answers.
start_app() {
    local log=$1
    if app_control list >/dev/null 2>&1; then
        say "Tulvo is already running for $user"
        return 0
    fi
    spawn_as_user /usr/bin/Tulvo >"$log" 2>&1 &
    remember Tulvo $!
    wait_for 60 "Tulvo's control socket" app_control list
}

# A window of the app that was not there before: waits for it and prints its X id.
new_app_window() {
    local before=$1 deadline=$((SECONDS + 30)) window
    while [ "$SECONDS" -lt "$deadline" ]; do
        for window in $(app_windows); do
            grep -qx "$window" <<<"$before" || { echo "$window"; return 0; }
        done
        sleep 0.2
    done
    return 1
}

# Screenshots of the tray panel (opened with a click on the tray icon) and of the dashboard
# (opened from the panel with Ctrl+D), into DIR.
take_screenshots() {
    local dir=$1 before panel dashboard
    before=$(app_windows)
    click_tray_icon
    panel=$(new_app_window "$before") || die "the tray panel did not open"
    screenshot "$dir/tray-panel.png" "$panel"
    as_user xdotool key --window "$panel" ctrl+d
    before=$(app_windows)
    dashboard=$(new_app_window "$before") || die "the dashboard did not open"
    screenshot "$dir/dashboard.png" "$dashboard"
    screenshot "$dir/screen.png"
    chown "$uid:$gid" "$dir"/*.png
}
