// SPDX-License-Identifier: MIT
// The caller's terminal the real host owns, as the runtime's tests open and
// work on it: the PC's time slices wait on it and the BIOS's drawing is
// shown through it, as when the host is built.
#pragma once

#include "runtime/pc/machine.h"
#include "runtime/services.h"
#include "runtime/terminal/terminal.h"

inline runtime::caller_terminal& test_terminal() {
    static const bool attached = [] {
        runtime::pc_set_line(&runtime::host_terminal());
        return true;
    }();
    (void)attached;
    return runtime::host_terminal();
}
