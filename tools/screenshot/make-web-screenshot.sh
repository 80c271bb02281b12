#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tools/screenshot/make-web-screenshot.sh [BUILD] [--out PNG] [--seed N]
#
# Remakes the picture of the live web page (docs/web.png): lets the demo
# system's simulator play a fixed run on a directory of its own, then serves
# that directory with the real BUILD/bin/quendrix-web and renders the page
# in Debian's chromium (tools/screenshot/web-screenshot.mjs, through the
# browser test's puppeteer-core). It builds nothing: `make web-screenshot`
# builds first and installs puppeteer-core.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
out=$root/docs/web.png
seed=12
steps=40

usage() {
    echo "usage: $0 [BUILD] [--out PNG] [--seed N]" >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case $1 in
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --seed) [ $# -ge 2 ] || usage; seed=$2; shift 2 ;;
    -*) usage ;;
    *) build=$1; shift ;;
    esac
done
[[ $seed =~ ^[0-9]+$ ]] || usage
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
node "$here/web-screenshot.mjs" --web "$build/bin/quendrix-web" --dir "$work/system" --out "$out"
