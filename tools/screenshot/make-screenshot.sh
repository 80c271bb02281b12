#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tools/screenshot/make-screenshot.sh [BUILD] [--out PNG] [--seed N] [--cycles N] [--capture FILE]
#
# Remakes the picture of the board (docs/board.png): runs the real demo
# (tools/demo.sh, as `make demo` does: the simulated host, the real
# BUILD/bin/actview, the web page and the telnet front end) inside a private tmux server on an 80x25 terminal,
# captures the screen with its colours after a few refresh cycles, leaves
# the board with Enter, and renders the capture with render_capture.py.
# --seed fixes the simulator's run (the same callers in the same order);
# --capture keeps the raw capture as well. It builds nothing: `make
# screenshot` builds first.
#
# Needs tmux, /usr/bin/python3 with python3-pil, and fonts-dejavu-core.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

build=$root/build
out=$root/docs/board.png
seed=12
cycles=11         # refresh cycles shown before the capture
interval=2        # the viewer's seconds between two drawings, as in the demo
capture_copy=

usage() {
    echo "usage: $0 [BUILD] [--out PNG] [--seed N] [--cycles N] [--capture FILE]" >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case $1 in
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --seed) [ $# -ge 2 ] || usage; seed=$2; shift 2 ;;
    --cycles) [ $# -ge 2 ] || usage; cycles=$2; shift 2 ;;
    --capture) [ $# -ge 2 ] || usage; capture_copy=$2; shift 2 ;;
    -*) usage ;;
    *) build=$1; shift ;;
    esac
done
[[ $seed =~ ^[0-9]+$ && $cycles =~ ^[0-9]+$ ]] || usage

say() { echo "screenshot: $*" >&2; }

if [ ! -d "$build" ]; then
    say "$build is not a build directory: build first (make screenshot does)"
    exit 1
fi
build=$(cd "$build" && pwd)

viewer=$build/bin/actview
simulator=$build/tools/quendrix-demo-host
for program in "$viewer" "$build/bin/actset" "$build/bin/actrun" "$simulator"; do
    if [ ! -x "$program" ]; then
        say "$program is missing: build first (make screenshot does)"
        exit 1
    fi
done
if ! command -v tmux >/dev/null 2>&1; then
    say "tmux is missing (Debian package tmux)"
    exit 1
fi
if ! /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
    say "/usr/bin/python3 cannot import PIL (Debian package python3-pil)"
    exit 1
fi
if [ ! -f /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf ]; then
    say "DejaVu Sans Mono is missing (Debian package fonts-dejavu-core)"
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quendrix-screenshot.XXXXXX") || exit 1
socket=$work/tmux.sock

finish() {
    trap - EXIT INT TERM HUP
    tmux -S "$socket" kill-server 2>/dev/null
    rm -rf -- "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fail() {
    say "$1"
    if [ -S "$socket" ]; then
        echo "the demo's screen:" >&2
        tmux -S "$socket" capture-pane -p -t board >&2 2>/dev/null
    fi
    exit 1
}

# A tmux server of its own, on a terminal of exactly 80x25 (no status line),
# that keeps the pane after the viewer ends.
cat >"$work/tmux.conf" <<'EOF'
set -g status off
set -g remain-on-exit on
EOF
tmx() { tmux -S "$socket" -f "$work/tmux.conf" "$@"; }

# The real demo (tools/demo.sh, as `make demo` runs it) with only its own
# settings; a small shell in between waits for it and keeps its exit status.
unset_settings=()
for name in $(compgen -e); do
    [[ $name == QUENDRIX_* || $name == DEMO_* ]] && unset_settings+=(-u "$name")
done
# shellcheck disable=SC2016 # expanded by that shell, not here
tmx new-session -d -s board -x 80 -y 25 \
    sh -c '"$@"; echo $? >"$0"' "$work/status" \
    env "${unset_settings[@]}" TMPDIR="$work" DEMO_SEED="$seed" bash "$root/tools/demo.sh" "$build" ||
    fail "tmux could not start"
size=$(tmx display-message -p -t board '#{pane_width}x#{pane_height}')
[ "$size" = 80x25 ] || fail "the terminal is $size, not 80x25"

viewer_ended() { [ -s "$work/status" ] || [ "$(tmx display-message -p -t board '#{pane_dead}')" = 1 ]; }

# The board is up once its footer is drawn.
for _ in $(seq 100); do
    tmx capture-pane -p -t board | grep -q 'To Exit Quendrix' && break
    viewer_ended && fail "the demo ended before the board was drawn"
    sleep 0.1
done
tmx capture-pane -p -t board | grep -q 'To Exit Quendrix' || fail "the board did not appear"

sleep $((cycles * interval))
viewer_ended && fail "the demo ended early"

# A screen caught between two drawings would show half a cycle: take it once
# two captures a moment apart agree.
capture=$work/board.capture
tmx capture-pane -e -p -N -t board >"$capture"
for _ in $(seq 20); do
    sleep 0.3
    tmx capture-pane -e -p -N -t board >"$work/again.capture"
    cmp -s "$capture" "$work/again.capture" && break
    mv "$work/again.capture" "$capture"
done
IFS=, read -r cursor_x cursor_y cursor_flag < <(tmx display-message -p -t board '#{cursor_x},#{cursor_y},#{cursor_flag}')

# Enter leaves the board; it must end cleanly.
tmx send-keys -t board Enter
for _ in $(seq 50); do
    [ -s "$work/status" ] && break
    sleep 0.1
done
[ -s "$work/status" ] || fail "the demo did not leave on Enter"
status=$(cat "$work/status")
[ "$status" = 0 ] || fail "the demo ended with status $status"

cursor_option=()
[ "$cursor_flag" = 1 ] && cursor_option=(--cursor "$cursor_x,$cursor_y")
mkdir -p "$(dirname "$out")" || exit 1
/usr/bin/python3 "$here/render_capture.py" "$capture" "$out" "${cursor_option[@]}" || fail "rendering failed"
[ -n "$capture_copy" ] && cp "$capture" "$capture_copy"
say "wrote $out (seed $seed, after $cycles cycles)"
