// SPDX-License-Identifier: MIT
// A shadow of the caller's screen, for sending only what changed.
//
// The shadow keeps two images of the caller's screen, text grids
// (pc/text_grid.h) whose cells have a character and PC attribute, and each
// with a cursor:
//   wanted  what the output so far says the caller's screen shows
//   shown   what the caller's terminal is known to show
// plus the colours the terminal draws in now (its pen). Output is laid onto
// the wanted image without sending anything; a sync sends the cells that
// differ, in row order, with a cursor move only where the next changed cell
// is not where the cursor stands and a colour change only where the pen
// differs. A row whose changed cells end in blanks of one colour to the
// row's end (a row that became shorter) has those blanks erased with one
// erase to the end of the line instead, where that is shorter. A screen that was drawn again with the same content sends
// nothing.
//
// A cell or cursor may be unknown: what the terminal showed before the
// session, what a shown file or output in a colour the shadow cannot name
// left there. An unknown wanted cell is never sent; the terminal keeps what
// it shows there, as it would have had everything been sent. Output the
// shadow cannot lay onto its image (no colour in force yet, no known cursor)
// is sent at once, exactly as it is, after everything before it, and the
// cells it touches become unknown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/video.h"

namespace runtime {

constexpr int shadow_columns = pc::screen_columns;
constexpr int shadow_rows = pc::screen_rows;

// How the shadow reaches the caller's terminal: the terminal's operations,
// already in the line's form.
struct shadow_sink {
    void (*move)(int column, int row);                  // cursor to the cell (from 0)
    void (*pen)(std::uint8_t attribute);                // draw in the colours of a PC attribute
    void (*glyph)(std::uint8_t character);              // one code page 437 glyph at the cursor
    void (*clear)();                                    // erase everything in the pen, cursor home
    void (*new_line)();                                 // CR LF; scrolls at the bottom row
    std::size_t (*glyph_size)(std::uint8_t character);  // bytes one glyph takes on the line
    void (*erase_to_end)();  // blanks from the cursor to the row's end in the pen's colours; the cursor stays
};

// The colour in force for output: a PC attribute, or not known (the
// terminal's own colours, or whatever a shown file left).
struct shadow_pen {
    bool known = false;
    std::uint8_t attribute = 0x07;
};

// Everything unknown: the caller's screen is as the session found it.
void shadow_start(const shadow_sink& sink);

// The output stream, laid onto the wanted image (or sent at once where the
// shadow cannot follow it). A glyph at the last column leaves the cursor
// waiting to wrap, as an ANSI terminal does; the bottom row scrolls.
void shadow_put(std::uint8_t character, shadow_pen pen);
void shadow_new_line(shadow_pen pen);
void shadow_clear(shadow_pen pen);
void shadow_move(int column, int row);  // from 0; held to the screen

// Sends what differs, and leaves the terminal's cursor where the wanted one
// is. Called before every wait, sleep or read, and at the end.
void shadow_sync();

// Bytes the shadow cannot follow (a shown file, ANSI art among them) go out
// between these two. Before: everything pending is sent, and the terminal's
// pen and cursor are made what they would be had everything been sent as it
// came. After: nothing of the screen is known any more.
void shadow_raw_begin(shadow_pen pen);
void shadow_raw_end();

// The terminal was drawn anew from outside the output stream (the caller's
// screen brought back after a stop): it shows `screen`, its cursor where
// the screen's is (waiting to wrap there when `wrap_waits`), drawing in `p`.
// What is wanted and differs goes out at the next sync.
void shadow_terminal_shows(const pc::text_screen& screen, bool wrap_waits, shadow_pen p);

// A cell drawn onto the terminal from outside the output stream (the local
// screen's own drawing on the operator's console), with the cursor and
// colours put back afterwards by the terminal itself. Call shadow_sync
// before sending it.
void shadow_overlay(int column, int row, std::uint8_t character, std::uint8_t attribute);

}  // namespace runtime
