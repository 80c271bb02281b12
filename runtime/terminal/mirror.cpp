// SPDX-License-Identifier: MIT
// The local-screen mirror: everything sent to the caller is laid onto the
// local screen, the 80x25 text screen a BBS host keeps of its caller's
// session, the way an ANSI terminal shows it (the text grid's put, new
// line, clear and move). A text-only caller's screen of characters
// (plain_text.h) follows the same output.
#include "runtime/terminal/terminal.h"

namespace runtime {

void caller_terminal::mirror_open() {
    mirror_screen().wrap_pending = false;
    mirror.screen_touched = false;
}

void caller_terminal::mirror_set_cursor(int column, int row) {
    pc::grid_move(mirror_screen(), column, row);
    if (output.text_only) plain_text_move(plain_text, column, row);
    mirror.screen_touched = true;
}

void caller_terminal::mirror_new_line() {
    pc::grid_new_line(mirror_screen(), mirror_blank());
    if (output.text_only) plain_text_new_line(plain_text);
    mirror.screen_touched = true;
}

void caller_terminal::mirror_put(std::uint8_t c) {
    pc::grid_put(mirror_screen(), pc::cell{c, output.pen_attribute}, mirror_blank());
    if (output.text_only) plain_text_put(plain_text, c);
    mirror.screen_touched = true;
}

void caller_terminal::mirror_clear() {
    pc::grid_clear(mirror_screen(), mirror_blank());
    if (output.text_only) plain_text_clear(plain_text);
    mirror.screen_touched = true;
}

bool caller_terminal::mirror_wrap_waiting(int& column, int& row) const {
    const pc::text_screen& s = mirror_screen();
    if (!s.wrap_pending) return false;
    column = s.cursor_column;
    row = s.cursor_row;
    return true;
}

void caller_terminal::mirror_erase(int from_row, int from_column, int to_row, int to_column) {
    pc::text_screen& s = mirror_screen();
    for (int r = from_row; r <= to_row; ++r)
        for (int c = (r == from_row ? from_column : 0); c <= (r == to_row ? to_column : pc::screen_columns - 1); ++c)
            s.cells[r][c] = mirror_blank();
    mirror.screen_touched = true;
}

void caller_terminal::after_output(std::uint64_t mark_before, bool output_made) {
    if (output_made || output_mark() != mark_before) mirror.pc.output_made();
    if (mirror.screen_touched) {
        mirror.screen_touched = false;
        mirror.pc.screen_changed();
    }
}

}  // namespace runtime
