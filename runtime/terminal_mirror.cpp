// The local-screen mirror: everything sent to the caller is laid onto the
// local screen, the 80x25 text screen a BBS host keeps of its caller's
// session, the way an ANSI terminal shows it.
#include "runtime/terminal_parts.h"

namespace runtime::terminal_parts {

namespace {

// The local screen's cursor has written the last column and waits to wrap
// (the way an ANSI terminal does); only while the cursor stays where that
// left it.
bool wrap_pending = false;
int wrap_column = -1;
int wrap_row = -1;
// The local screen changed since it was last told.
bool screen_touched = false;

int clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

pc::text_screen& screen() { return local_screen(); }

void mirror_scroll() {
    pc::text_screen& s = screen();
    for (int r = 1; r < pc::screen_rows; ++r)
        for (int c = 0; c < pc::screen_columns; ++c) s.cells[r - 1][c] = s.cells[r][c];
    for (int c = 0; c < pc::screen_columns; ++c) s.cells[pc::screen_rows - 1][c] = pc::cell{' ', pen_attribute};
}

}  // namespace

void mirror_open() {
    wrap_pending = false;
    screen_touched = false;
}

void mirror_set_cursor(int column, int row) {
    pc::text_screen& s = screen();
    s.cursor_column = static_cast<std::uint8_t>(clamp(column, 0, pc::screen_columns - 1));
    s.cursor_row = static_cast<std::uint8_t>(clamp(row, 0, pc::screen_rows - 1));
    wrap_pending = false;
    screen_touched = true;
}

void mirror_new_line() {
    pc::text_screen& s = screen();
    int row = clamp(s.cursor_row, 0, pc::screen_rows - 1) + 1;
    if (row == pc::screen_rows) {
        mirror_scroll();
        row = pc::screen_rows - 1;
    }
    mirror_set_cursor(0, row);
}

void mirror_put(std::uint8_t c) {
    pc::text_screen& s = screen();
    if (wrap_pending && s.cursor_column == wrap_column && s.cursor_row == wrap_row) mirror_new_line();
    wrap_pending = false;
    int column = clamp(s.cursor_column, 0, pc::screen_columns - 1);
    int row = clamp(s.cursor_row, 0, pc::screen_rows - 1);
    s.cells[row][column] = pc::cell{c, pen_attribute};
    if (column == pc::screen_columns - 1) {
        s.cursor_column = static_cast<std::uint8_t>(column);
        s.cursor_row = static_cast<std::uint8_t>(row);
        wrap_pending = true;
        wrap_column = column;
        wrap_row = row;
    } else {
        s.cursor_column = static_cast<std::uint8_t>(column + 1);
        s.cursor_row = static_cast<std::uint8_t>(row);
    }
    screen_touched = true;
}

bool mirror_wrap_waiting(int& column, int& row) {
    const pc::text_screen& s = screen();
    if (!wrap_pending || s.cursor_column != wrap_column || s.cursor_row != wrap_row) return false;
    column = wrap_column;
    row = wrap_row;
    return true;
}

void mirror_clear() {
    pc::clear(screen(), pen_attribute);
    mirror_set_cursor(0, 0);
}

void mirror_erase(int from_row, int from_column, int to_row, int to_column) {
    pc::text_screen& s = screen();
    for (int r = from_row; r <= to_row; ++r)
        for (int c = (r == from_row ? from_column : 0); c <= (r == to_row ? to_column : pc::screen_columns - 1); ++c)
            s.cells[r][c] = pc::cell{' ', pen_attribute};
    screen_touched = true;
}

void after_output(std::size_t used_before, bool output_made) {
    if (output_made || out_used != used_before) note_output();
    if (screen_touched) {
        screen_touched = false;
        local_screen_changed();
    }
}

}  // namespace runtime::terminal_parts
