#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tools/screenshot/make-web-screenshot.sh [BUILD] [--out PNG] [--seed N] [--history]
#
# Remakes the picture of the live web page (docs/web.png; with --history
# docs/web-history.png, the page with a made-up day of calls under the
# board, tools/screenshot/demo_history.py): lets the demo
# system's simulator play a fixed run on a directory of its own, then serves
# that directory with the real BUILD/bin/quendrix-web and renders the page
# in Debian's chromium (tools/screenshot/web-screenshot.mjs, through the
# browser test's puppeteer-core). It builds nothing: `make web-screenshot`
# builds first and installs puppeteer-core.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
out=
seed=12
with_history=
steps=40

usage() {
    echo "usage: $0 [BUILD] [--out PNG] [--seed N] [--history]" >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case $1 in
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --seed) [ $# -ge 2 ] || usage; seed=$2; shift 2 ;;
    --history) with_history=1; shift ;;
    -*) usage ;;
    *) build=$1; shift ;;
    esac
done
[[ $seed =~ ^[0-9]+$ ]] || usage
[ -n "$out" ] || out=$root/docs/web${with_history:+-history}.png
build=$(cd "$build" 2>/dev/null && pwd) || { echo "web screenshot: no build directory: build first" >&2; exit 1; }
for program in "$build/bin/quendrix-web" "$build/bin/actset" "$build/bin/actrun" "$build/tools/quendrix-demo-host"; do
    [ -x "$program" ] || { echo "web screenshot: $program is missing: build first" >&2; exit 1; }
done
[ -d "$root/tests/browser/node_modules/puppeteer-core" ] ||
    { echo "web screenshot: puppeteer-core is missing (make browser-deps)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quendrix-web-screenshot.XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/system" || exit 1
env $(compgen -e | grep '^QUENDRIX_' | sed 's/^/-u /') \
    "$build/tools/quendrix-demo-host" --dir "$work/system" --bin "$build/bin" --seed "$seed" \
    --steps "$steps" --tick-ms 1 </dev/null >/dev/null 2>"$work/simulator.log" ||
    { echo "web screenshot: the simulator failed:" >&2; cat "$work/simulator.log" >&2; exit 1; }
# Node 1 is the demo's own session, where the viewer runs.
printf '%s' "Using Quendrix V2.11" >"$work/system/QUENDRIX.1"
history_args=()
if [ -n "$with_history" ]; then
    # The server makes the file with its own schema (and ends at once,
    # asked by a signal); the day of calls goes in after.
    QUENDRIX_SYSTEM_DIR="$work/system/" "$build/bin/quendrix-web" --listen 127.0.0.1:0 \
        --history "$work/history.sqlite" </dev/null >"$work/web.out" 2>&1 &
    web_pid=$!
    for _ in $(seq 50); do grep -q 'http://' "$work/web.out" && break; sleep 0.1; done
    kill -TERM "$web_pid" 2>/dev/null
    wait "$web_pid" || { echo "web screenshot: quendrix-web did not make the history:" >&2; cat "$work/web.out" >&2; exit 1; }
    python3 "$here/demo_history.py" "$work/history.sqlite" --seed "$seed" || exit 1
    history_args=(--history "$work/history.sqlite")
fi
node "$here/web-screenshot.mjs" --web "$build/bin/quendrix-web" --dir "$work/system" --out "$out" "${history_args[@]}"
