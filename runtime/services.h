// SPDX-License-Identifier: MIT
// The real host's call table, host values and machine gates (services.cpp).
#pragma once

#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

// Fills the call table, host values and machine gates from the settings
// (which must outlive the plug-in) and binds them; the PC's time slices
// wait on the host's terminal, which is returned (not yet open).
caller_terminal& build_host(const settings& s);
// The caller's terminal the host owns.
caller_terminal& host_terminal();

}  // namespace runtime
