#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Removes what `make install` put under DESTDIR/PREFIX: the build installs
# once more into a staging directory of its own, and every file found there
# is removed from the real prefix. Nothing else is touched; of the
# directories, only Quendrix's own (a name "quendrix") are removed, and only
# when they are empty.
# Usage: uninstall.sh BUILD_DIR PREFIX   (DESTDIR from the environment)
set -euo pipefail
build=$1 prefix=$2
target="${DESTDIR:-}$prefix"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
cd "$stage$prefix"
removed=0
while IFS= read -r -d '' file; do
    if [ -e "$target/$file" ] || [ -L "$target/$file" ]; then
        rm -f -- "$target/$file"
        removed=$((removed + 1))
    fi
done < <(find . \( -type f -o -type l \) -print0)
while IFS= read -r -d '' dir; do
    case "/$dir/" in
        */quendrix/*) rmdir -- "$target/$dir" 2>/dev/null || true ;;
    esac
done < <(find . -depth -mindepth 1 -type d -print0)
echo "removed $removed files from $target"
