// SPDX-License-Identifier: MIT
// The PC's BIOS timer tick, as both hosts count it: the timer chip runs at
// 1193180 Hz and the BIOS counts one tick every 65536 of its cycles (about
// 18.2065 a second), from local midnight; the count is at 0040:006C.
#pragma once

#include <cstdint>

namespace pc {

// Ticks in a day: the count runs from 0 to ticks_per_day - 1, then starts over.
constexpr std::uint32_t ticks_per_day = 0x1800B0;

}  // namespace pc
