# shellcheck shell=bash
# The screenshot driver (sourced by scripts/run.sh, as root, after common.sh and user.sh): opens
# the app's views on a virtual desktop as a person opens them, with real clicks found through the
# app's test probe, and writes a picture of each. SESSION is the desktop user's session (user.sh),
# PROBE the socket the app's test probe listens on.

# screenshot SESSION FILE [WINDOW]: the window, or the whole virtual screen.
screenshot() {
    local session=$1 build
    shift
    build=$(session_value "$session" build)
    as_user "$session" "$build/tests/tools/screenshot" "$@"
}

# probe SESSION PROBE REQUEST: the probe's answer line.
probe() {
    local build
    build=$(session_value "$1" build)
    as_user "$1" "$build/tests/tools/probe_request" "$2" "$3" 2>/dev/null
}

# app_windows SESSION PROBE: the visible windows of the app (X ids), newest last.
app_windows() {
    if [ -n "$2" ]; then
        probe "$1" "$2" '{"op":"windows"}' | jq -r '.windows[]?.id | select(type == "string" and . != "")' 2>/dev/null ||
            true
    else
        as_user "$1" xdotool search --onlyvisible --class Tulvo 2>/dev/null || true
    fi
}

# tray_window SESSION: the tray host's window (X id).
tray_window() { as_user "$1" xdotool search --onlyvisible --class trayer 2>/dev/null | head -n1; }

# click_tray_icon SESSION: clicks the middle of the tray host, where the app's only icon sits.
click_tray_icon() {
    as_user "$1" xdotool mousemove --window "$(tray_window "$1")" 16 16 click 1
}

# window_rect SESSION WINDOW: "x y width height" of a window on the screen.
window_rect() {
    local x='' y='' width='' height=''
    eval "$(as_user "$1" xdotool getwindowgeometry --shell "$2" 2>/dev/null | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$' |
        tr '[:upper:]' '[:lower:]')"
    [ -n "$x" ] && [ -n "$height" ] && echo "$x $y $width $height"
}

# found SESSION PROBE NAME [contains]: the probe's answer for the visible element with this
# accessible name (or, with a fourth argument, one whose name contains it); fails when there is none.
found() {
    local answer key=name
    [ -z "${4:-}" ] || key=nameContains
    answer=$(probe "$1" "$2" "{\"op\":\"find\",\"$key\":\"$3\"}") || return 1
    jq -e '.found == true and .visible == true' <<<"$answer" >/dev/null 2>&1 || return 1
    echo "$answer"
}

# element_rect SESSION PROBE NAME [contains]: "x y width height" of the element.
element_rect() {
    local answer
    answer=$(found "$@") || return 1
    jq -er '[.x, .y, .width, .height] | select(all(type == "number")) | map(tostring) | join(" ")' \
        <<<"$answer" 2>/dev/null
}

# element_window SESSION PROBE NAME [contains]: the X id of the window that shows the element.
element_window() {
    local answer
    answer=$(found "$@") || return 1
    jq -er '.window | select(type == "string" and . != "")' <<<"$answer" 2>/dev/null
}

# wait_element SESSION PROBE SECONDS NAME [contains]: waits for the element; fails at the deadline.
wait_element() {
    local session=$1 probe=$2 deadline=$((SECONDS + $3))
    shift 3
    until found "$session" "$probe" "$@" >/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

# raise SESSION WINDOW: what a window manager does to a window that is clicked; the virtual display
# has none, so a window that opened earlier can lie over the one in use.
raise() { as_user "$1" xdotool windowraise "$2" 2>/dev/null || true; }

# click_element SESSION PROBE NAME: waits (10 s) for the element, then raises its window and
# clicks its middle.
click_element() {
    local rect=() window
    wait_element "$1" "$2" 10 "$3" || return 1
    read -r -a rect <<<"$(element_rect "$1" "$2" "$3")" && [ ${#rect[@]} -eq 4 ] || return 1
    window=$(element_window "$1" "$2" "$3") && raise "$1" "$window"
    as_user "$1" xdotool mousemove --sync $((rect[0] + rect[2] / 2)) $((rect[1] + rect[3] / 2)) click 1
}

# new_app_window SESSION PROBE BEFORE [SECONDS]: a window of the app that was not among BEFORE;
# waits for it (30 s unless given) and prints its X id.
new_app_window() {
    local before=$3 deadline=$((SECONDS + ${4:-30})) window
    while [ "$SECONDS" -lt "$deadline" ]; do
        for window in $(app_windows "$1" "$2"); do
            grep -qx "$window" <<<"$before" || { echo "$window"; return 0; }
        done
        sleep 0.2
    done
    return 1
}

# shoot SESSION DIR NAME [WINDOW [--title TEXT] | --rect X Y W H]: waits until the picture stops
# changing (at most 5 s: the app draws a window after mapping it), then writes DIR/NAME.png.
shoot() {
    local session=$1 dir=$2 name=$3 i previous='' current
    shift 3
    for ((i = 0; i < 25; i++)); do
        screenshot "$session" "$dir/$name.png" "$@" || true
        current=$(md5sum <"$dir/$name.png" 2>/dev/null || true)
        [ -n "$current" ] && [ "$current" = "$previous" ] && break
        previous=$current
        sleep 0.2
    done
    [ -s "$dir/$name.png" ] && say "  $name.png"
}

# shoot_window SESSION DIR NAME WINDOW: the window, raised, under a title bar with its title (the
# virtual display has no window manager to draw one).
shoot_window() {
    local title
    raise "$1" "$4"
    title=$(as_user "$1" xdotool getwindowname "$4" 2>/dev/null || true)
    if [ -n "$title" ]; then shoot "$1" "$2" "$3" "$4" --title "$title"; else shoot "$1" "$2" "$3" "$4"; fi
}

# close_window SESSION PROBE WINDOW: as a person closes a window: gives it the keyboard and types
# Ctrl+W (an editor or a dialog cancels, as by its close button), then waits for it to go. A window
# that stays is said and left as it is.
close_window() {
    local window=$3 deadline=$((SECONDS + 10))
    raise "$1" "$window"
    as_user "$1" xdotool windowfocus --sync "$window" 2>/dev/null || true
    as_user "$1" xdotool key ctrl+w 2>/dev/null || true
    while app_windows "$1" "$2" | grep -qx "$window"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            say "  (Ctrl+W did not close window $window)"
            return 1
        fi
        sleep 0.2
    done
}

# take_screenshots SESSION PROBE DIR [TUNNEL PEER]: the app as a person opens it, with TUNNEL
# connected and a little traffic through it to its PEER address: the tray panel from the tray
# icon, the dashboard from the tunnel's row in it (else as a second start of the app opens it),
# the throughput graph alone, the tunnel's editor, its diagnostics and the settings; and the whole
# screen. What cannot be opened is said and skipped; without a dashboard it fails.
take_screenshots() {
    # s and p: the session and the probe's socket, which every step below takes.
    local s=$1 p=$2 dir=$3 tunnel=${4:-} peer=${5:-} before window top panel='' dashboard='' traffic='' rect=()
    if [ -n "$tunnel" ]; then
        # Traffic while the pictures are taken, so that rates and graphs have something to show.
        iperf3 --client "$peer" --time 120 --bitrate 4M >/dev/null 2>&1 &
        traffic=$!
        # A few samples for the sparkline and the graph.
        sleep 8
    fi

    before=$(app_windows "$s" "$p")
    for _ in 1 2 3; do
        click_tray_icon "$s" 2>/dev/null || true
        panel=$(new_app_window "$s" "$p" "$before" 10) && break
    done
    if [ -n "$panel" ]; then
        # The panel under the tray, with the app's icon on the panel of the desktop: from the
        # tray's left edge (or the panel's, when that is further left) to the screen's right edge.
        local tray=() open=()
        raise "$s" "$panel"
        if read -r -a tray <<<"$(window_rect "$s" "$(tray_window "$s")")" && [ ${#tray[@]} -eq 4 ] &&
            read -r -a open <<<"$(window_rect "$s" "$panel")" && [ ${#open[@]} -eq 4 ]; then
            local screen=() left right
            read -r -a screen <<<"$(as_user "$s" xdotool getdisplaygeometry)"
            left=$((tray[0] < open[0] ? tray[0] : open[0]))
            right=$((open[0] + open[2] > tray[0] + tray[2] ? open[0] + open[2] : tray[0] + tray[2]))
            left=$((left > 12 ? left - 12 : 0))
            right=$((right + 12 < screen[0] ? right + 12 : screen[0]))
            shoot "$s" "$dir" tray-panel --rect "$left" 0 $((right - left)) $((open[1] + open[3] + 12))
        else
            shoot "$s" "$dir" tray-panel "$panel"
        fi
        # The tunnel's name in the panel opens the dashboard on it.
        if [ -n "$tunnel" ] && click_element "$s" "$p" "$tunnel, Connected"; then
            :
        else
            click_element "$s" "$p" "Open Dashboard" || true
        fi
    else
        say "  (the tray host shows no icon of the app)"
    fi
    if [ -n "$tunnel" ]; then
        wait_element "$s" "$p" 30 "Throughput graph" contains &&
            dashboard=$(element_window "$s" "$p" "Throughput graph" contains)
    else
        wait_element "$s" "$p" 30 Tunnels && dashboard=$(element_window "$s" "$p" Tunnels)
    fi
    if [ -z "$dashboard" ]; then
        before=$(app_windows "$s" "$p")
        spawn_as_user "$s" /usr/bin/Tulvo >/dev/null 2>&1 &
        dashboard=$(new_app_window "$s" "$p" "$before") || {
            say "  (the dashboard did not open)"
            [ -z "$traffic" ] || kill "$traffic" 2>/dev/null || true
            return 1
        }
        [ -z "$tunnel" ] || click_element "$s" "$p" "$tunnel" || say "  (no sidebar row named $tunnel)"
    fi
    shoot_window "$s" "$dir" dashboard "$dashboard"
    # The graph with its heading: from the top of its rates to the bottom of its plot.
    if read -r -a rect <<<"$(element_rect "$s" "$p" "Throughput graph" contains)" && [ ${#rect[@]} -eq 4 ]; then
        top=$(element_rect "$s" "$p" "Time window" | cut -d' ' -f2)
        [ -n "$top" ] && [ "$top" -lt "${rect[1]}" ] || top=${rect[1]}
        top=$((top - 26))
        shoot "$s" "$dir" graph --rect $((rect[0] - 14)) "$top" $((rect[2] + 28)) $((rect[1] + rect[3] - top + 20))
    fi

    before=$(app_windows "$s" "$p")
    if click_element "$s" "$p" Edit && window=$(new_app_window "$s" "$p" "$before" 10); then
        shoot_window "$s" "$dir" editor "$window"
        close_window "$s" "$p" "$window"
    else
        say "  (the editor did not open)"
    fi

    before=$(app_windows "$s" "$p")
    if { found "$s" "$p" Diagnostics >/dev/null && click_element "$s" "$p" Diagnostics ||
        { click_element "$s" "$p" More && click_element "$s" "$p" "Diagnostics…"; }; } &&
        window=$(new_app_window "$s" "$p" "$before" 10); then
        shoot_window "$s" "$dir" diagnostics "$window"
        close_window "$s" "$p" "$window"
    else
        say "  (the diagnostics window did not open)"
    fi

    # The settings from the tray panel's command.
    before=$(app_windows "$s" "$p")
    click_tray_icon "$s" 2>/dev/null || true
    if window=$(new_app_window "$s" "$p" "$before" 10) && before=$(app_windows "$s" "$p") &&
        click_element "$s" "$p" "Settings…" && window=$(new_app_window "$s" "$p" "$before" 10); then
        shoot_window "$s" "$dir" settings "$window"
        close_window "$s" "$p" "$window"
    else
        say "  (no settings window opened)"
    fi

    raise "$s" "$dashboard"
    screenshot "$s" "$dir/screen.png" || true
    [ -z "$traffic" ] || kill "$traffic" 2>/dev/null || true
    chown "$(session_value "$s" uid):$(session_value "$s" gid)" "$dir"/*.png 2>/dev/null || true
}
