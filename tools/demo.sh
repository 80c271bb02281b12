#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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
# Callers can telnet in: the door recipe's front end (examples/) listens
# here and gives them the call-in nodes, after the simulator's 8; "off"
# for none.
telnet_listen=${DEMO_TELNET:-127.0.0.1:2323}
call_in_nodes=9-12
node_count=12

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
front_end_pid=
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
    if [ -n "$front_end_pid" ]; then
        # The front end and its node scripts: a process group.
        kill -TERM -- "-$front_end_pid" 2>/dev/null
        wait "$front_end_pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 -- "-$front_end_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- "-$front_end_pid" 2>/dev/null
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
# The texts the menus show (the News entry: NEWS.ASC).
cp "$(dirname "$0")/demo_files/"* "$system/" || exit 1
# The simulator never writes on the terminal; it stops by itself should
# this script vanish without cleaning up.
# DEMO_SEED fixes the simulator's run (the same callers in the same order).
seed_option=()
[ -n "${DEMO_SEED:-}" ] && seed_option=(--seed "$DEMO_SEED")
"$simulator" --dir "$system" --bin "$build/bin" "${seed_option[@]}" --watch $$ </dev/null >/dev/null 2>"$log" &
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
# any free one), its address shown below the board.
web_url=
start_web() {
    env QUENDRIX_SYSTEM_DIR="$system/" QUENDRIX_NODES="$node_count" "$build/bin/quendrix-web" --listen "127.0.0.1:$1" \
        --history "$work/history.sqlite" \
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
[ -x "$build/bin/quendrix-web" ] && { start_web 8023 || start_web 0; }

# The call-in nodes get records of their own, CONFIG.PRO counts them (the
# front end serves no node past its count), and the front end starts.
truncate -s $((node_count * 64)) "$system/ONLINE.PRO"
printf "\\$(printf %03o $((node_count % 256)))\\$(printf %03o $((node_count / 256)))" |
    dd of="$system/CONFIG.PRO" bs=1 seek=$((0x1BC)) conv=notrunc status=none
join=
listening() { (exec 3<>"/dev/tcp/${telnet_listen%:*}/${telnet_listen##*:}") 2>/dev/null; }
if [ "$telnet_listen" != off ] && listening; then
    echo "demo: no call-in: something else listens on $telnet_listen (DEMO_TELNET=off, or another address)" >&2
    sleep 2
elif [ "$telnet_listen" != off ]; then
    front_end=$build/bin/quendrix-host
    setsid "$front_end" --listen "$telnet_listen" --system "$system" --nodes "$node_count" \
        --serve "$call_in_nodes" --bin "$build/bin" --work "$work/nodes" </dev/null >/dev/null 2>>"$log" &
    front_end_pid=$!
    for _ in $(seq 50); do
        kill -0 "$front_end_pid" 2>/dev/null || break
        if listening; then
            join="Call in from another terminal: telnet ${telnet_listen%:*} ${telnet_listen##*:}"
            break
        fi
        sleep 0.1
    done
    if [ -z "$join" ]; then
        echo "demo: no call-in: the front end could not listen on $telnet_listen (DEMO_TELNET=off, or another address)" >&2
        sleep 2
    fi
fi

# The viewer runs as a background job on this terminal (its input given
# explicitly) so that a signal to this script is acted on at once.
env -u QUENDRIX_DROPFILE QUENDRIX_SYSTEM_DIR="$system/" QUENDRIX_NODE=1 QUENDRIX_NODES="$node_count" \
    "$viewer" "$interval" <&0 &
viewer_pid=$!
# The command to join goes below the board once it is drawn (cursor and
# colours saved and given back around it).
if [ -n "$join" ] || [ -n "$web_url" ]; then
    sleep 1 & wait $!
    if kill -0 "$viewer_pid" 2>/dev/null; then
        [ -n "$web_url" ] && printf '\0337\033[%d;7H\033[0;1;33;40m%s\0338' $((node_count + 8)) \
            "The same board, live in a browser: $web_url"
        [ -n "$join" ] && printf '\0337\033[%d;7H\033[0;1;33;40m%s\0338' $((node_count + 9)) "$join"
    fi
fi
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
