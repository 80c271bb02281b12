// SPDX-License-Identifier: MIT
#include "pc/video.h"

namespace pc {

using host::high_byte;
using host::low_byte;
using host::make_word;

// Carries out cursor and character functions of the PC's video interrupt on a text screen,
// choosing by AH and answering in the caller's register block. The result is true only when the
// cursor's shape or place, or a cell, really changed; reads and unknown functions give false.
// Clearing fills the cells but leaves the cursor and its pending wrap alone.
void clear(text_screen& screen, std::uint8_t attribute) { grid_fill(screen, cell{' ', attribute}); }

namespace {

bool on_screen(int column, int row) {
    return column >= 0 && column < screen_columns && row >= 0 && row < screen_rows;
}

}  // namespace

bool video_interrupt(text_screen& screen, host::register_block& r) {
    const std::uint8_t function = high_byte(r.ax);
    const std::uint8_t page = high_byte(r.bx);
    switch (function) {
        case 0x01: {  // set cursor shape: CH start, CL end
            bool changed = screen.cursor_start != high_byte(r.cx) || screen.cursor_end != low_byte(r.cx);
            screen.cursor_start = high_byte(r.cx);
            screen.cursor_end = low_byte(r.cx);
            return changed;
        }
        case 0x02: {  // set cursor position: DH row, DL column
            if (page != 0) return false;
            // Setting the place the cursor already has keeps a pending wrap.
            bool changed = screen.cursor_row != high_byte(r.dx) || screen.cursor_column != low_byte(r.dx);
            // A cursor moved elsewhere no longer waits to wrap.
            if (changed) screen.wrap_pending = false;
            screen.cursor_row = high_byte(r.dx);
            screen.cursor_column = low_byte(r.dx);
            return changed;
        }
        case 0x03:  // read cursor position and shape
            if (page != 0) return false;
            r.cx = make_word(screen.cursor_start, screen.cursor_end);
            r.dx = make_word(screen.cursor_row, screen.cursor_column);
            return false;
        case 0x08: {  // read character and attribute at the cursor
            if (page != 0) return false;
            // With the cursor off the screen the answer is this blank, so AX becomes 0x0720.
            cell c{' ', 0x07};
            if (on_screen(screen.cursor_column, screen.cursor_row))
                c = screen.cells[screen.cursor_row][screen.cursor_column];
            r.ax = make_word(c.attribute, c.character);
            return false;
        }
        case 0x09: {  // write character and attribute CX times from the cursor
            if (page != 0) return false;
            bool changed = false;
            // The walk uses copies: the cursor stays put, and a pending wrap is neither carried
            // out nor cleared.
            int column = screen.cursor_column;
            int row = screen.cursor_row;
            // Runs on into the next row but stops at the screen's end without scrolling: CX = 5
            // from column 78 of row 24 writes two cells. CX = 0 writes none.
            for (unsigned n = 0; n < r.cx && on_screen(column, row); ++n) {
                cell& c = screen.cells[row][column];
                cell wanted{low_byte(r.ax), low_byte(r.bx)};
                if (c.character != wanted.character || c.attribute != wanted.attribute) changed = true;
                c = wanted;
                if (++column == screen_columns) {
                    column = 0;
                    ++row;
                }
            }
            return changed;
        }
        default:
            return false;
    }
}

}  // namespace pc
