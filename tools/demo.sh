#!/usr/bin/env bash
# tools/demo.sh BUILD: the live board on a demo system of its own.
#
# Makes a temporary system directory, starts the simulated host and its
# callers (BUILD/tools/quendrix-demo-host) in the background and shows
# BUILD/bin/actview in this terminal on node 1. Enter, Escape or S leaves;
# then the simulator is stopped, the directory removed and the terminal
# given back, also when the script is interrupted or its terminal hangs up.
# It builds nothing: `make demo` builds first.
set -uo pipefail

build=${1:-build}
viewer=$build/bin/actview
simulator=$build/tools/quendrix-demo-host
interval=2  # actview's interval: drawings come interval + 1 seconds apart

for program in "$viewer" "$build/bin/actset" "$build/bin/actrun" "$simulator"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing: build first (make demo does)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quendrix-demo.XXXXXX") || exit 1
system=$work/system
log=$work/simulator.log
simulator_pid=
viewer_pid=
web_pid=
terminal_state=$(stty -g 2>/dev/null) || terminal_state=

finish() {
    trap - EXIT INT TERM HUP
    if [ -n "$viewer_pid" ]; then
        kill -TERM "$viewer_pid" 2>/dev/null
        wait "$viewer_pid" 2>/dev/null
    fi
    if [ -n "$simulator_pid" ]; then
        kill -TERM "$simulator_pid" 2>/dev/null
        wait "$simulator_pid" 2>/dev/null
    fi
    if [ -n "$web_pid" ]; then
        kill -TERM "$web_pid" 2>/dev/null
        wait "$web_pid" 2>/dev/null
    fi
    # The viewer gives the terminal back itself; this covers a viewer that
    # was killed before it could.
    if [ -n "$terminal_state" ]; then stty "$terminal_state" 2>/dev/null; fi
    rm -rf -- "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

show_log() {
    echo "demo: $1; the simulator's log:" >&2
    cat "$log" >&2
}

mkdir "$system" || exit 1
# The simulator never writes on the terminal; it stops by itself should
# this script vanish without cleaning up.
"$simulator" --dir "$system" --bin "$build/bin" --watch $$ </dev/null >/dev/null 2>"$log" &
simulator_pid=$!

# The board is ready once ONLINE.PRO is there.
for _ in $(seq 100); do
    [ -f "$system/ONLINE.PRO" ] && break
    if ! kill -0 "$simulator_pid" 2>/dev/null; then
        simulator_pid=
        show_log "the simulator did not start"
        exit 1
    fi
    sleep 0.1
done
if [ ! -f "$system/ONLINE.PRO" ]; then
    show_log "the simulator did not get ready"
    exit 1
fi

# The same board live in a browser: quendrix-web on loopback (port 8023, or
# any free one), its address shown below the board by the title screen the
# viewer draws the board over.
start_web() {
    env -u QUENDRIX_NODES QUENDRIX_SYSTEM_DIR="$system/" "$build/bin/quendrix-web" --listen "127.0.0.1:$1" \
        </dev/null >"$work/web.out" 2>>"$log" &
    web_pid=$!
    for _ in $(seq 50); do
        web_url=$(grep -o 'http://[^ ]*' "$work/web.out" 2>/dev/null) && return 0
        kill -0 "$web_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -TERM "$web_pid" 2>/dev/null
    wait "$web_pid" 2>/dev/null
    web_pid=
    return 1
}
if [ -x "$build/bin/quendrix-web" ] && { start_web 8023 || start_web 0; }; then
    printf '\r\n%.0s' $(seq 15) >"$system/QUENDRIX.ASC"
    printf '      The same board, live in a browser: %s\r\n' "$web_url" >>"$system/QUENDRIX.ASC"
fi

# The viewer runs as a background job on this terminal (its input given
# explicitly) so that a signal to this script is acted on at once.
env -u QUENDRIX_NODES -u QUENDRIX_DROPFILE QUENDRIX_SYSTEM_DIR="$system/" QUENDRIX_NODE=1 \
    "$viewer" "$interval" <&0 &
viewer_pid=$!
wait "$viewer_pid"
status=$?
viewer_pid=

if ! kill -0 "$simulator_pid" 2>/dev/null; then
    simulator_pid=
    show_log "the simulator stopped before the board did"
fi
if [ "$status" -ne 0 ]; then
    printf '\033[0m' 2>/dev/null
    echo "demo: the board ended with status $status" >&2
fi
exit "$status"
