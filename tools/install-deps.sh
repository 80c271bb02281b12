#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages named on the command line that are missing.
# Where it cannot (not root and no sudo, or no apt-get), it names them and stops.
# With --start-nothing first, the packages' own services are neither started
# nor enabled as they install (the tests need nginx, an OpenSSH server and
# xinetd as programs, never as services of the machine): for the time of the
# install, a policy-rc.d that refuses every start (Debian's interface that
# invoke-rc.d and deb-systemd-invoke ask) and a systemd preset that enables
# nothing (what deb-systemd-helper applies on a first install). Both are put
# back as they were afterwards.
set -euo pipefail
start_nothing=false
if [ "${1:-}" = --start-nothing ]; then
    start_nothing=true
    shift
fi
POLICY_RC_D=${POLICY_RC_D:-/usr/sbin/policy-rc.d}
SYSTEMD_PRESET_DIR=${SYSTEMD_PRESET_DIR:-/run/systemd/system-preset}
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
    if $start_nothing; then
        preset=$SYSTEMD_PRESET_DIR/00-quendrix-start-nothing.preset
        saved_policy=$(mktemp)
        had_policy=false
        if [ -e "$POLICY_RC_D" ]; then
            had_policy=true
            cat "$POLICY_RC_D" >"$saved_policy"
        fi
        put_back() {
            if $had_policy; then
                "${SUDO[@]}" cp "$saved_policy" "$POLICY_RC_D"
            else
                "${SUDO[@]}" rm -f "$POLICY_RC_D"
            fi
            "${SUDO[@]}" rm -f "$preset"
            rm -f "$saved_policy"
        }
        trap put_back EXIT
        # 101: "action forbidden by policy", for every service and action.
        printf '#!/bin/sh\n# Put here by Quendrix'"'"'s install-deps.sh for the time of an install.\nexit 101\n' |
            "${SUDO[@]}" tee "$POLICY_RC_D" >/dev/null
        "${SUDO[@]}" chmod 0755 "$POLICY_RC_D"
        "${SUDO[@]}" mkdir -p "$SYSTEMD_PRESET_DIR"
        echo 'disable *' | "${SUDO[@]}" tee "$preset" >/dev/null
        echo "services of these packages are neither started nor enabled"
    fi
    # Another apt (an unattended upgrade, a second make) may hold the dpkg
    # lock for a while: wait for it rather than give up at once.
    "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=120 update -qq || true
    "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=120 install -y -qq "${missing[@]}" </dev/null
else
    echo "no apt-get here: please install ${missing[*]}" >&2
    exit 1
fi
