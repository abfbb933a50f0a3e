# shellcheck shell=bash
# Sourced by scripts/run.sh (as root): the desktop user and their session, a virtual desktop where
# none is reachable, the app, its control socket, and the record of everything a run started so
# that Ctrl-C or `run.sh stop` can take it down again.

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
    # -noreset: a server that resets when its last client goes refuses whoever connects meanwhile.
    spawn_as_user Xvfb -displayfd 5 -auth "$dir/Xauthority" -noreset -nolisten tcp -screen 0 1280x800x24 \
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

    # A dark panel (the tint, fully opaque): where a tray icon drawn in dark ink would vanish.
    spawn_as_user trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
        --transparent true --alpha 0 --tint 0x2b2b2b --iconspacing 4 >"$dir/trayer.log" 2>&1 &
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
app_windows() {
    if [ -n "$probe_socket" ]; then
        probe '{"op":"windows"}' | grep -o '"id":"[0-9]*"' | grep -o '[0-9][0-9]*' || true
    else
        as_user xdotool search --onlyvisible --class Tulvo 2>/dev/null || true
    fi
}

# The tray host's window (X id).
tray_window() { as_user xdotool search --onlyvisible --class trayer 2>/dev/null | head -n1; }

# Clicks the middle of the tray host, where the app's only icon sits.
click_tray_icon() {
    as_user xdotool mousemove --window "$(tray_window)" 16 16 click 1
}

# window_rect WINDOW: "x y width height" of a window on the screen.
window_rect() {
    local x='' y='' width='' height=''
    eval "$(as_user xdotool getwindowgeometry --shell "$1" 2>/dev/null | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$' |
        tr '[:upper:]' '[:lower:]')"
    [ -n "$x" ] && [ -n "$height" ] && echo "$x $y $width $height"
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
    local probe=()
    mapfile -t probe < <(probe_env)
    spawn_as_user env "${probe[@]}" /usr/bin/Tulvo >"$log" 2>&1 &
    remember Tulvo $!
    wait_for 60 "Tulvo's control socket" app_control list
}

# ---- screenshots ------------------------------------------------------------------------------

# Where the app's test probe listens when the run starts it with the probe (for screenshots on a
# virtual desktop only); the probe is a Qt plugin of the build tree, never installed.
probe_socket=
probe_env() {
    [ -n "$probe_socket" ] || return 0
    echo "QT_PLUGIN_PATH=$build/testplugins"
    echo "QT_QPA_GENERIC_PLUGINS=tulvoprobe:$probe_socket"
}

# probe REQUEST: the probe's answer line.
probe() { as_user "$build/tests/tools/probe_request" "$probe_socket" "$1" 2>/dev/null; }

# found NAME [contains]: the probe's answer for the visible element with this accessible name
# (or, with a second argument, one whose name contains it); fails when there is none.
found() {
    local answer key=name
    [ -z "${2:-}" ] || key=nameContains
    answer=$(probe "{\"op\":\"find\",\"$key\":\"$1\"}") || return 1
    grep -q '"found":true' <<<"$answer" && grep -q '"visible":true' <<<"$answer" || return 1
    echo "$answer"
}

# element_rect NAME [contains]: "x y width height" of the element.
element_rect() {
    local answer key value out=
    answer=$(found "$@") || return 1
    for key in x y width height; do
        value=$(sed -n "s/.*\"$key\":\(-\{0,1\}[0-9]*\).*/\1/p" <<<"$answer")
        [ -n "$value" ] || return 1
        out+="$value "
    done
    echo "$out"
}

# element_window NAME [contains]: the X id of the window that shows the element.
element_window() {
    local answer
    answer=$(found "$@") || return 1
    sed -n 's/.*"window":"\([0-9]*\)".*/\1/p' <<<"$answer" | grep .
}

# wait_element SECONDS NAME [contains]: waits for the element; fails at the deadline.
wait_element() {
    local deadline=$((SECONDS + $1))
    shift
    until found "$@" >/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

# raise WINDOW: what a window manager does to a window that is clicked; the virtual display has
# none, so a window that opened earlier can lie over the one in use.
raise() { as_user xdotool windowraise "$1" 2>/dev/null || true; }

# click_element NAME: waits (10 s) for the element, then raises its window and clicks its middle.
click_element() {
    local rect=() window
    wait_element 10 "$1" || return 1
    read -r -a rect <<<"$(element_rect "$1")" && [ ${#rect[@]} -eq 4 ] || return 1
    window=$(element_window "$1") && raise "$window"
    as_user xdotool mousemove --sync $((rect[0] + rect[2] / 2)) $((rect[1] + rect[3] / 2)) click 1
}

# new_app_window BEFORE [SECONDS]: a window of the app that was not among BEFORE; waits for it
# (30 s unless given) and prints its X id.
new_app_window() {
    local before=$1 deadline=$((SECONDS + ${2:-30})) window
    while [ "$SECONDS" -lt "$deadline" ]; do
        for window in $(app_windows); do
            grep -qx "$window" <<<"$before" || { echo "$window"; return 0; }
        done
        sleep 0.2
    done
    return 1
}

# shoot DIR NAME [WINDOW [--title TEXT] | --rect X Y W H]: waits until the picture stops changing (at most 5 s:
# the app draws a window after mapping it), then writes DIR/NAME.png.
shoot() {
    local dir=$1 name=$2 i previous='' current
    shift 2
    for ((i = 0; i < 25; i++)); do
        screenshot "$dir/$name.png" "$@" || true
        current=$(md5sum <"$dir/$name.png" 2>/dev/null || true)
        [ -n "$current" ] && [ "$current" = "$previous" ] && break
        previous=$current
        sleep 0.2
    done
    [ -s "$dir/$name.png" ] && say "  $name.png"
}

# shoot_window DIR NAME WINDOW: the window, raised, under a title bar with its title (the
# virtual display has no window manager to draw one).
shoot_window() {
    local title
    raise "$3"
    title=$(as_user xdotool getwindowname "$3" 2>/dev/null || true)
    if [ -n "$title" ]; then shoot "$1" "$2" "$3" --title "$title"; else shoot "$1" "$2" "$3"; fi
}

# close_window WINDOW: as a person closes a window: gives it the keyboard and types Ctrl+W (an
# editor or a dialog cancels, as by its close button), then waits for it to go. A window that
# stays is said and left as it is.
close_window() {
    local window=$1 deadline=$((SECONDS + 10))
    raise "$window"
    as_user xdotool windowfocus --sync "$window" 2>/dev/null || true
    as_user xdotool key ctrl+w 2>/dev/null || true
    while app_windows | grep -qx "$window"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            say "  (Ctrl+W did not close window $window)"
            return 1
        fi
        sleep 0.2
    done
}

# take_screenshots DIR [TUNNEL]: the app as a person opens it, with TUNNEL connected and a little
# traffic through it: the tray panel from the tray icon, the dashboard from the tunnel's row in it
# (else as a second start of the app opens it), the throughput graph alone, the tunnel's editor,
# its diagnostics and the settings; and the whole screen. What cannot be opened is said and
# skipped; without a dashboard it fails.
take_screenshots() {
    local dir=$1 tunnel=${2:-} before window top panel='' dashboard='' traffic='' rect=()
    if [ -n "$tunnel" ]; then
        # Traffic while the pictures are taken, so that rates and graphs have something to show.
        iperf3 --client "$demo_tunnel_peer" --time 120 --bitrate 4M >/dev/null 2>&1 &
        traffic=$!
        # A few samples for the sparkline and the graph.
        sleep 8
    fi

    before=$(app_windows)
    for _ in 1 2 3; do
        click_tray_icon 2>/dev/null || true
        panel=$(new_app_window "$before" 10) && break
    done
    if [ -n "$panel" ]; then
        # The panel under the tray, with the app's icon on the panel of the desktop: from the
        # tray's left edge (or the panel's, when that is further left) to the screen's right edge.
        local tray=() open=()
        raise "$panel"
        if read -r -a tray <<<"$(window_rect "$(tray_window)")" && [ ${#tray[@]} -eq 4 ] &&
            read -r -a open <<<"$(window_rect "$panel")" && [ ${#open[@]} -eq 4 ]; then
            local screen=() left right
            read -r -a screen <<<"$(as_user xdotool getdisplaygeometry)"
            left=$((tray[0] < open[0] ? tray[0] : open[0]))
            right=$((open[0] + open[2] > tray[0] + tray[2] ? open[0] + open[2] : tray[0] + tray[2]))
            left=$((left > 12 ? left - 12 : 0))
            right=$((right + 12 < screen[0] ? right + 12 : screen[0]))
            shoot "$dir" tray-panel --rect "$left" 0 $((right - left)) $((open[1] + open[3] + 12))
        else
            shoot "$dir" tray-panel "$panel"
        fi
        # The tunnel's name in the panel opens the dashboard on it.
        if [ -n "$tunnel" ] && click_element "$tunnel, Connected"; then
            :
        else
            click_element "Open Dashboard" || true
        fi
    else
        say "  (the tray host shows no icon of the app)"
    fi
    if [ -n "$tunnel" ]; then
        wait_element 30 "Throughput graph" contains && dashboard=$(element_window "Throughput graph" contains)
    else
        wait_element 30 Tunnels && dashboard=$(element_window Tunnels)
    fi
    if [ -z "$dashboard" ]; then
        before=$(app_windows)
        spawn_as_user /usr/bin/Tulvo >/dev/null 2>&1 &
        dashboard=$(new_app_window "$before") || {
            say "  (the dashboard did not open)"
            [ -z "$traffic" ] || kill "$traffic" 2>/dev/null || true
            return 1
        }
        [ -z "$tunnel" ] || click_element "$tunnel" || say "  (no sidebar row named $tunnel)"
    fi
    shoot_window "$dir" dashboard "$dashboard"
    # The graph with its heading: from the top of its rates to the bottom of its plot.
    if read -r -a rect <<<"$(element_rect "Throughput graph" contains)" && [ ${#rect[@]} -eq 4 ]; then
        top=$(element_rect "Time window" | cut -d' ' -f2)
        [ -n "$top" ] && [ "$top" -lt "${rect[1]}" ] || top=${rect[1]}
        top=$((top - 26))
        shoot "$dir" graph --rect $((rect[0] - 14)) "$top" $((rect[2] + 28)) $((rect[1] + rect[3] - top + 20))
    fi

    before=$(app_windows)
    if click_element Edit && window=$(new_app_window "$before" 10); then
        shoot_window "$dir" editor "$window"
        close_window "$window"
    else
        say "  (the editor did not open)"
    fi

    before=$(app_windows)
    if { found Diagnostics >/dev/null && click_element Diagnostics || { click_element More && click_element "Diagnostics…"; }; } &&
        window=$(new_app_window "$before" 10); then
        shoot_window "$dir" diagnostics "$window"
        close_window "$window"
    else
        say "  (the diagnostics window did not open)"
    fi

    # The settings from the tray panel's command.
    before=$(app_windows)
    click_tray_icon 2>/dev/null || true
    if window=$(new_app_window "$before" 10) && before=$(app_windows) && click_element "Settings…" &&
        window=$(new_app_window "$before" 10); then
        shoot_window "$dir" settings "$window"
        close_window "$window"
    else
        say "  (no settings window opened)"
    fi

    raise "$dashboard"
    screenshot "$dir/screen.png" || true
    [ -z "$traffic" ] || kill "$traffic" 2>/dev/null || true
    chown "$uid:$gid" "$dir"/*.png 2>/dev/null || true
}
