// SPDX-License-Identifier: MIT
// The real host's call table, host values and machine gates (services.cpp).
#pragma once

#include "runtime/settings.h"

namespace runtime {

// Fills the call table, host values and machine gates from the settings
// (which must outlive the plug-in) and binds them.
void build_host(const settings& s);

}  // namespace runtime
