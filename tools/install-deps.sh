#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages named on the command line that are missing.
# Where it cannot (not root and no sudo, or no apt-get), it names them and stops.
set -euo pipefail
missing=()
for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing missing packages: ${missing[*]}"
if command -v apt-get >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
        SUDO=()
    elif command -v sudo >/dev/null 2>&1; then
        SUDO=(sudo)
    else
        echo "cannot install packages (not root, no sudo): please install ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    # Another apt (an unattended upgrade, a second make) may hold the dpkg
    # lock for a while: wait for it rather than give up at once.
    "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=120 update -qq || true
    "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=120 install -y -qq "${missing[@]}" </dev/null
else
    echo "no apt-get here: please install ${missing[*]}" >&2
    exit 1
fi
