// SPDX-License-Identifier: MIT
// The host's own small table of menu functions (menus.cpp).
#pragma once

#include <cstdint>

#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

// Runs menu function `number` with its data text, on the caller's terminal;
// a number the host does not know does nothing. Returns the function's result (0).
int run_menu_function(const settings& s, caller_terminal& terminal, std::int16_t number, const char* data);

}  // namespace runtime
