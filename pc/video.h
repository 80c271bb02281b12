// SPDX-License-Identifier: MIT
// The PC's text-mode video as the BIOS serves it through interrupt 10h:
// one 80x25 page of cells (character and attribute), a cursor position and
// a cursor shape. Both hosts answer interrupt 10h from this model.
#pragma once

#include <cstdint>

#include "host/registers.h"
#include "pc/text_grid.h"

namespace pc {

struct cell {
    std::uint8_t character = ' ';
    std::uint8_t attribute = 0x07;
};

// The page: a text grid of PC cells (its cursor as the BIOS counts, from
// 0), and the cursor's shape.
struct text_screen : text_grid<cell> {
    std::uint8_t cursor_start = 0x06;  // start scan line, bits 5 and 6 included
    std::uint8_t cursor_end = 0x07;
};

void clear(text_screen& screen, std::uint8_t attribute = 0x07);

// Serves one interrupt 10h call on `registers` (input and output alike).
// Functions 01h, 02h, 03h, 08h and 09h on page 0 are served; other
// functions and pages leave the registers and the screen as they were.
// A cell outside the screen is never written: a write at a cursor off the
// screen does nothing, and a read there gives a blank. Returns true when the
// call changed a cell, the cursor or its shape.
bool video_interrupt(text_screen& screen, host::register_block& registers);

}  // namespace pc
