# shellcheck shell=bash
# The record of a run (sourced by scripts/run.sh, as root, after common.sh): a folder only root
# reads, holding the processes the run started and the values it set up, so that Ctrl-C or
# `run.sh stop` can take them down again.

state_dir=/run/tulvo-run

# list_process LIST NAME PID: a started process, added to the list in the file LIST.
list_process() { echo "$2 $3" >>"$1"; }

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

# stop_listed LIST: stops the processes of the list in reverse order, then removes it.
stop_listed() {
    [ -f "$1" ] || return 0
    local pid
    tac "$1" | while read -r _ pid; do
        stop_process "$pid"
    done
    rm -f "$1"
}

# remember NAME PID: a process this run started, stopped in reverse order by stop_remembered.
remember() { list_process "$state_dir/processes" "$1" "$2"; }
stop_remembered() { stop_listed "$state_dir/processes"; }

# remember_value NAME VALUE, recalled NAME (nothing when there is none), forget NAME.
remember_value() { printf '%s\n' "$2" >"$state_dir/$1"; }
recalled() { cat "$state_dir/$1" 2>/dev/null || true; }
forget() { rm -f "${state_dir:?}/$1"; }
