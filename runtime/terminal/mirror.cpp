// SPDX-License-Identifier: MIT
// The local-screen mirror: everything sent to the caller is laid onto the
// local screen, the 80x25 text screen a BBS host keeps of its caller's
// session, the way an ANSI terminal shows it (the text grid's put, new
// line, clear and move). A text-only caller's screen of characters
// (plain_text.h) follows the same output.
#include "runtime/terminal/parts.h"

namespace runtime::terminal_parts {

namespace {

mirror_part& mirror = terminal.mirror;

pc::text_screen& screen() { return local_screen(); }

pc::cell blank() { return pc::cell{' ', terminal.output.pen_attribute}; }

bool text_only() { return terminal.output.text_only; }

}  // namespace

void mirror_open() {
    screen().wrap_pending = false;
    mirror.screen_touched = false;
}

void mirror_set_cursor(int column, int row) {
    pc::grid_move(screen(), column, row);
    if (text_only()) plain_text_move(terminal.plain_text, column, row);
    mirror.screen_touched = true;
}

void mirror_new_line() {
    pc::grid_new_line(screen(), blank());
    if (text_only()) plain_text_new_line(terminal.plain_text);
    mirror.screen_touched = true;
}

void mirror_put(std::uint8_t c) {
    pc::grid_put(screen(), pc::cell{c, terminal.output.pen_attribute}, blank());
    if (text_only()) plain_text_put(terminal.plain_text, c);
    mirror.screen_touched = true;
}

void mirror_clear() {
    pc::grid_clear(screen(), blank());
    if (text_only()) plain_text_clear(terminal.plain_text);
    mirror.screen_touched = true;
}

bool mirror_wrap_waiting(int& column, int& row) {
    const pc::text_screen& s = screen();
    if (!s.wrap_pending) return false;
    column = s.cursor_column;
    row = s.cursor_row;
    return true;
}

void mirror_erase(int from_row, int from_column, int to_row, int to_column) {
    pc::text_screen& s = screen();
    for (int r = from_row; r <= to_row; ++r)
        for (int c = (r == from_row ? from_column : 0); c <= (r == to_row ? to_column : pc::screen_columns - 1); ++c)
            s.cells[r][c] = blank();
    mirror.screen_touched = true;
}

void after_output(std::uint64_t mark_before, bool output_made) {
    if (output_made || output_mark() != mark_before) note_output();
    if (mirror.screen_touched) {
        mirror.screen_touched = false;
        local_screen_changed();
    }
}

}  // namespace runtime::terminal_parts
