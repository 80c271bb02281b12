// SPDX-License-Identifier: MIT
// The host's own small table of menu functions (menus.cpp).
#pragma once

#include <cstdint>

#include "runtime/settings.h"

namespace runtime {

// Runs menu function `number` with its data text; a number the host does not
// know does nothing. Returns the function's result (0).
int run_menu_function(const settings& s, std::int16_t number, const char* data);

}  // namespace runtime
