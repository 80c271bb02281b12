// SPDX-License-Identifier: MIT
// A text grid: 80x25 cells, a cursor, and the cursor's pending wrap, with
// the four things output does to it (put, new line, clear, move) the way an
// ANSI terminal does them: a glyph at the last column leaves the cursor
// there waiting to wrap, and the next glyph goes to the start of the next
// line first; a new line at the bottom row scrolls. The PC's text screen is
// one (its BIOS video, and the local screen the caller's output is mirrored
// onto), and so are the images the shadow of the caller's screen keeps.
// The cell type is the user's: a PC cell, or one that may be unknown.
#pragma once

#include <cstdint>

namespace pc {

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr int last_column = screen_columns - 1;
constexpr int last_row = screen_rows - 1;

template <class Cell>
struct text_grid {
    Cell cells[screen_rows][screen_columns];
    // 0-based. The BIOS may set a place off the screen; output holds it to
    // the screen when it uses it.
    std::uint8_t cursor_column = 0;
    std::uint8_t cursor_row = 0;
    bool wrap_pending = false;  // the last column was written; the next glyph wraps first
};

inline int held(int value, int high) { return value < 0 ? 0 : (value > high ? high : value); }

template <class Cell>
void grid_fill(text_grid<Cell>& g, const Cell& c) {
    for (auto& row : g.cells)
        for (auto& x : row) x = c;
}

// Every row one up; the bottom row blank.
template <class Cell>
void grid_scroll(text_grid<Cell>& g, const Cell& blank) {
    for (int r = 1; r < screen_rows; ++r)
        for (int c = 0; c < screen_columns; ++c) g.cells[r - 1][c] = g.cells[r][c];
    for (auto& x : g.cells[last_row]) x = blank;
}

template <class Cell>
void grid_move(text_grid<Cell>& g, int column, int row) {
    g.cursor_column = static_cast<std::uint8_t>(held(column, last_column));
    g.cursor_row = static_cast<std::uint8_t>(held(row, last_row));
    g.wrap_pending = false;
}

// CR LF: the start of the next line, scrolling in `blank` at the bottom.
template <class Cell>
void grid_new_line(text_grid<Cell>& g, const Cell& blank) {
    int row = held(g.cursor_row, last_row) + 1;
    if (row == screen_rows) {
        grid_scroll(g, blank);
        row = last_row;
    }
    grid_move(g, 0, row);
}

// After a glyph was written at the cursor: the next column, or waiting to
// wrap at the last one.
template <class Cell>
void grid_step(text_grid<Cell>& g) {
    if (g.cursor_column >= last_column) g.wrap_pending = true;
    else ++g.cursor_column;
}

// A glyph at the cursor; a pending wrap is carried out first (scrolling in
// `blank` at the bottom).
template <class Cell>
void grid_put(text_grid<Cell>& g, const Cell& c, const Cell& blank) {
    if (g.wrap_pending) grid_new_line(g, blank);
    grid_move(g, g.cursor_column, g.cursor_row);
    g.cells[g.cursor_row][g.cursor_column] = c;
    grid_step(g);
}

// Everything `blank`, the cursor home.
template <class Cell>
void grid_clear(text_grid<Cell>& g, const Cell& blank) {
    grid_fill(g, blank);
    grid_move(g, 0, 0);
}

}  // namespace pc
