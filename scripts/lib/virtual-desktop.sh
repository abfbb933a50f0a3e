# shellcheck shell=bash
# A virtual desktop for a user whose own is not reachable (sourced by scripts/run.sh, as root,
# after common.sh, record.sh and user.sh): an X server (Xvfb) only they can use (an authorisation
# cookie of their own), a session bus, a Secret Service (gnome-keyring, unlocked, keeping its items
# in the desktop's folder) and a tray host (trayer), all running as the user.
#
#   virtual_desktop_start DIR STATE SESSION   starts it for the session's user, its files in DIR
#   virtual_desktop_env STATE                 what it hands back: the environment (NAME=VALUE lines:
#                                             the display, its authorisation, the runtime folder
#                                             and the session bus) its programs get
#   virtual_desktop_stop STATE                takes it down
#
# STATE is a folder only root reaches, where it keeps what it started and hands back.

virtual_desktop_start() {
    local dir=$1 state=$2 session=$3 uid gid cookie n env=()
    uid=$(session_value "$session" uid)
    gid=$(session_value "$session" gid)
    install -d -m 0700 "$state"
    install -d -m 0700 -o "$uid" -g "$gid" "$dir" "$dir/runtime" "$dir/keyring"
    cookie=$(mcookie)
    # The server takes every cookie of its file; the client entry is added once the number is known.
    as_user "$session" xauth -q -f "$dir/Xauthority" add "localhost/unix:999" MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
    # -noreset: a server that resets when its last client goes refuses whoever connects meanwhile.
    spawn_as_user "$session" Xvfb -displayfd 5 -auth "$dir/Xauthority" -noreset -nolisten tcp -screen 0 1280x800x24 \
        5>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    list_process "$state/processes" Xvfb $!
    wait_for 30 "the virtual display" test -s "$dir/display"
    n=$(head -n1 "$dir/display")
    as_user "$session" xauth -q -f "$dir/Xauthority" add ":$n" MIT-MAGIC-COOKIE-1 "$cookie"
    env+=(DISPLAY=":$n" XAUTHORITY="$dir/Xauthority" XDG_RUNTIME_DIR="$dir/runtime")

    cat >"$dir/bus.conf" <<EOF_BUS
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
EOF_BUS
    spawn_as_user "$session" "${env[@]}" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile \
        >"$dir/bus.log" 2>&1 &
    list_process "$state/processes" dbus-daemon $!
    wait_for 30 "the session bus" test -S "$dir/runtime/bus"
    env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/runtime/bus")

    # A throwaway password: the keyring lives only as long as this run.
    head -c 24 /dev/urandom | base64 | tr -d '\n' >"$dir/keyring/password"
    chown "$uid:$gid" "$dir/keyring/password"
    chmod 0600 "$dir/keyring/password"
    spawn_as_user "$session" "${env[@]}" XDG_DATA_HOME="$dir/keyring" gnome-keyring-daemon --foreground --unlock \
        --components=secrets <"$dir/keyring/password" >"$dir/keyring.log" 2>&1 &
    list_process "$state/processes" gnome-keyring-daemon $!
    wait_for 30 "the keyring" as_user "$session" "${env[@]}" dbus-send --session --print-reply \
        --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets
    rm -f "$dir/keyring/password"

    # A dark panel (the tint, fully opaque): where a tray icon drawn in dark ink would vanish.
    spawn_as_user "$session" "${env[@]}" trayer --edge top --align right --widthtype request --height 32 \
        --SetDockType true --transparent true --alpha 0 --tint 0x2b2b2b --iconspacing 4 >"$dir/trayer.log" 2>&1 &
    list_process "$state/processes" trayer $!
    wait_for 30 "the tray host" as_user "$session" "${env[@]}" xdotool search --class trayer
    printf '%s\n' "${env[@]}" >"$state/environment"
}

virtual_desktop_env() { cat "$1/environment"; }

virtual_desktop_stop() {
    stop_listed "$1/processes"
    rm -rf "$1"
}
