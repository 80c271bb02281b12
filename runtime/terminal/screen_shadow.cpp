// SPDX-License-Identifier: MIT
// The shadow of the caller's screen: the wanted and the shown image, and the
// sync that sends the difference.
#include "runtime/terminal/screen_shadow.h"

namespace runtime {

namespace {

using pc::last_column;
using pc::last_row;

bool same(const shadow_cell& a, const shadow_cell& b) {
    return a.known && b.known && a.character == b.character && a.attribute == b.attribute;
}

void place(shadow_image& i, int column, int row, bool wrap_pending, bool known) {
    i.cursor_column = static_cast<std::uint8_t>(column);
    i.cursor_row = static_cast<std::uint8_t>(row);
    i.wrap_pending = wrap_pending;
    i.cursor_known = known;
}

void copy_cursor(shadow_image& to, const shadow_image& from) {
    place(to, from.cursor_column, from.cursor_row, from.wrap_pending, from.cursor_known);
}

// ---- images ---------------------------------------------------------------------

void fill(shadow_image& i, const shadow_cell& c) { pc::grid_fill(i, c); }

shadow_cell blank_in(shadow_pen p) { return p.known ? shadow_cell{' ', p.attribute, true} : shadow_cell{}; }

int digits(int n) { return n >= 10 ? 2 : 1; }

// ESC [ row ; column H
std::size_t move_size(int column, int row) {
    return static_cast<std::size_t>(4 + digits(row + 1) + digits(column + 1));
}

// The erase to the end of a line (ESC [ K): three bytes, where sending the blanks
// would take at least one a cell.
constexpr int erase_size = 3;

}  // namespace

void screen_shadow::forget_everything() {
    if (!nothing_known) {
        fill(wanted, shadow_cell{});
        fill(shown, shadow_cell{});
        nothing_known = true;
    }
    for (bool& d : dirty) d = false;
    clear_pending = false;
}

void screen_shadow::scroll(shadow_image& i, const shadow_cell& blank) {
    if (blank.known) nothing_known = false;
    pc::grid_scroll(i, blank);
}

// ---- the terminal -----------------------------------------------------------------

void screen_shadow::set_pen(std::uint8_t attribute) {
    if (pen_known && pen == attribute) return;
    out->pen(attribute);
    pen = attribute;
    pen_known = true;
}

void screen_shadow::move_terminal(int column, int row) {
    out->move(column, row);
    place(shown, column, row, false, true);
}

bool screen_shadow::terminal_at(int column, int row) {
    return shown.cursor_known && !shown.wrap_pending && shown.cursor_column == column && shown.cursor_row == row;
}

// Where the cursor stands a few cells before (column, row) on the same row,
// sending those cells again as they are is cheaper than a move.
bool screen_shadow::cross_to(int column, int row) {
    if (!shown.cursor_known || shown.wrap_pending || shown.cursor_row != row || shown.cursor_column >= column || !pen_known)
        return false;
    const std::size_t limit = move_size(column, row);
    std::size_t size = 0;
    for (int c = shown.cursor_column; c < column; ++c) {
        const shadow_cell& s = shown.cells[row][c];
        if (!s.known || s.attribute != pen) return false;
        size += out->glyph_size(s.character);
        if (size >= limit) return false;
    }
    for (int c = shown.cursor_column; c < column; ++c) out->glyph(shown.cells[row][c].character);
    shown.cursor_column = static_cast<std::uint8_t>(column);
    return true;
}

void screen_shadow::draw(int column, int row) {
    const shadow_cell& w = wanted.cells[row][column];
    if (!terminal_at(column, row) && !cross_to(column, row)) move_terminal(column, row);
    set_pen(w.attribute);
    out->glyph(w.character);
    shown.cells[row][column] = w;
    pc::grid_step(shown);
}

// Where the changed cells of row r end in blanks of one colour that run to
// the row's end, and erasing them is shorter than sending them: the first
// changed cell of that run, or -1. The run's cells that show the same
// already are crossed by the erase too, which leaves them as they are.
int screen_shadow::erasable_tail(int r) {
    const shadow_cell& last = wanted.cells[r][last_column];
    // An erased cell takes the pen's colours but neither its brightness nor
    // its blink: only blanks without those are erased, so that the cells
    // are the same as the blanks would be.
    if (!last.known || last.character != ' ' || (last.attribute & 0x88) != 0) return -1;
    int first_changed = -1;
    int last_changed = -1;
    for (int c = last_column; c >= 0; --c) {
        const shadow_cell& w = wanted.cells[r][c];
        if (!w.known || w.character != ' ' || w.attribute != last.attribute) break;
        if (!same(w, shown.cells[r][c])) {
            first_changed = c;
            if (last_changed < 0) last_changed = c;
        }
    }
    if (first_changed < 0) return -1;
    // The erase leaves the cursor where it began; where the cursor is to
    // stand further on in this row, it costs a move there besides.
    std::size_t cost = erase_size;
    if (wanted.cursor_known && wanted.cursor_row == r && wanted.cursor_column > first_changed)
        cost += move_size(wanted.cursor_column, r);
    if (static_cast<std::size_t>(last_changed - first_changed + 1) <= cost) return -1;
    return first_changed;
}

// Erases row r from `column` to its end, in the colour of the blanks wanted
// there.
void screen_shadow::erase_tail(int column, int r) {
    const shadow_cell& w = wanted.cells[r][column];
    if (!terminal_at(column, r) && !cross_to(column, r)) move_terminal(column, r);
    set_pen(w.attribute);
    out->erase_to_end();
    for (int c = column; c < shadow_columns; ++c) shown.cells[r][c] = w;
}

bool screen_shadow::shown_blank(std::uint8_t attribute) {
    const shadow_cell blank{' ', attribute, true};
    for (const auto& row : shown.cells)
        for (const auto& s : row)
            if (!same(s, blank)) return false;
    return true;
}

// A terminal that waits to wrap where the wanted cursor does not would wrap
// with the next glyph: it is moved. The other way round it shows the cursor
// in the same place; what is sent next takes care of the wrap.
void screen_shadow::place_cursor() {
    if (!wanted.cursor_known) return;
    if (shown.cursor_known && shown.cursor_column == wanted.cursor_column && shown.cursor_row == wanted.cursor_row &&
        !(shown.wrap_pending && !wanted.wrap_pending))
        return;
    move_terminal(wanted.cursor_column, wanted.cursor_row);
}

// The wanted cursor's pending wrap, carried out on both images: the next
// line, or a scroll at the bottom. The terminal follows by itself when it
// waits to wrap at the same place; otherwise CR LF takes it there.
void screen_shadow::wrap_both(shadow_pen p) {
    const bool terminal_waits = shown.cursor_known && shown.wrap_pending && shown.cursor_row == wanted.cursor_row;
    if (!terminal_waits) out->new_line();
    if (wanted.cursor_row == last_row) {
        scroll(wanted, blank_in(p));
        scroll(shown, blank_in(p));
    }
    const int row = wanted.cursor_row == last_row ? last_row : wanted.cursor_row + 1;
    place(wanted, 0, row, false, true);
    // A terminal that waits wraps with the next glyph; until then it stands
    // where it stood, which the next draw does not rely on.
    if (!terminal_waits) copy_cursor(shown, wanted);
}

// Sends everything pending and the colours in force, so that what goes out
// next acts exactly as it would have had everything been sent as it came.
void screen_shadow::before_direct(shadow_pen p) {
    sync();
    if (p.known) set_pen(p.attribute);
}

// The bottom row scrolls with the colours in force, on the line as on both
// images; what was pending is sent first.
void screen_shadow::scroll_both(shadow_pen p) {
    before_direct(p);
    if (!(shown.cursor_known && shown.cursor_row == last_row)) move_terminal(wanted.cursor_column, last_row);
    out->new_line();
    scroll(wanted, blank_in(p));
    scroll(shown, blank_in(p));
    place(wanted, 0, last_row, false, true);
    copy_cursor(shown, wanted);
}

// ---- output sent at once ---------------------------------------------------------------

void screen_shadow::direct_put(std::uint8_t character, shadow_pen p) {
    before_direct(p);
    if (!wanted.cursor_known) {
        out->glyph(character);
        forget_everything();
        return;
    }
    if (wanted.wrap_pending) wrap_both(p);
    out->glyph(character);
    wanted.cells[wanted.cursor_row][wanted.cursor_column] = shadow_cell{};
    shown.cells[wanted.cursor_row][wanted.cursor_column] = shadow_cell{};
    pc::grid_step(wanted);
    copy_cursor(shown, wanted);
}

void screen_shadow::direct_new_line(shadow_pen p) {
    before_direct(p);
    out->new_line();
    if (!wanted.cursor_known) {
        forget_everything();  // a scroll may have moved what was known
        return;
    }
    if (wanted.cursor_row == last_row) {
        scroll(wanted, blank_in(p));
        scroll(shown, blank_in(p));
    }
    place(wanted, 0, wanted.cursor_row == last_row ? last_row : wanted.cursor_row + 1, false, true);
    copy_cursor(shown, wanted);
}

void screen_shadow::direct_clear(shadow_pen p) {
    before_direct(p);
    out->clear();
    forget_everything();
    place(wanted, 0, 0, false, true);
    copy_cursor(shown, wanted);
}

void screen_shadow::start(shadow_sink& sink) {
    out = &sink;
    nothing_known = false;
    forget_everything();
    place(wanted, 0, 0, false, false);
    place(shown, 0, 0, false, false);
    pen_known = false;
    pen = 0;
}

void screen_shadow::put(std::uint8_t character, shadow_pen p) {
    if (!p.known || !wanted.cursor_known) {
        direct_put(character, p);
        return;
    }
    if (wanted.wrap_pending) {
        if (wanted.cursor_row == last_row) {
            scroll_both(p);
        } else {
            place(wanted, 0, wanted.cursor_row + 1, false, true);
        }
    }
    shadow_cell& w = wanted.cells[wanted.cursor_row][wanted.cursor_column];
    const shadow_cell now{character, p.attribute, true};
    if (!same(w, now)) {
        w = now;
        dirty[wanted.cursor_row] = true;
        nothing_known = false;
    }
    pc::grid_step(wanted);
}

void screen_shadow::new_line(shadow_pen p) {
    if (!p.known || !wanted.cursor_known) {
        direct_new_line(p);
        return;
    }
    if (wanted.cursor_row == last_row) {
        scroll_both(p);
    } else {
        place(wanted, 0, wanted.cursor_row + 1, false, true);
    }
}

void screen_shadow::clear(shadow_pen p) {
    if (!p.known) {
        direct_clear(p);
        return;
    }
    fill(wanted, shadow_cell{' ', p.attribute, true});
    for (bool& d : dirty) d = true;
    nothing_known = false;
    place(wanted, 0, 0, false, true);
    clear_pending = true;
    clear_attribute = p.attribute;
}

void screen_shadow::move(int column, int row) {
    column = column < 0 ? 0 : (column > last_column ? last_column : column);
    row = row < 0 ? 0 : (row > last_row ? last_row : row);
    place(wanted, column, row, false, true);
}

void screen_shadow::sync() {
    if (clear_pending) {
        clear_pending = false;
        if (!shown_blank(clear_attribute)) {
            set_pen(clear_attribute);
            out->clear();
            fill(shown, shadow_cell{' ', clear_attribute, true});
            place(shown, 0, 0, false, true);
        }
    }
    for (int r = 0; r < shadow_rows; ++r) {
        if (!dirty[r]) continue;
        dirty[r] = false;
        const int erase_from = erasable_tail(r);
        const int end = erase_from >= 0 ? erase_from : shadow_columns;
        for (int c = 0; c < end; ++c) {
            const shadow_cell& w = wanted.cells[r][c];
            if (w.known && !same(w, shown.cells[r][c])) draw(c, r);
        }
        if (erase_from >= 0) erase_tail(erase_from, r);
    }
    place_cursor();
}

void screen_shadow::raw_begin(shadow_pen p) {
    sync();
    // A terminal that should wait to wrap at the last column, but stands
    // there after a move, is made to wait by writing that cell once more.
    if (wanted.cursor_known && wanted.wrap_pending && !(shown.cursor_known && shown.wrap_pending)) {
        const shadow_cell& last = shown.cells[wanted.cursor_row][last_column];
        if (last.known) {
            move_terminal(last_column, wanted.cursor_row);
            set_pen(last.attribute);
            out->glyph(last.character);
            shown.wrap_pending = true;
        }
    }
    if (p.known) set_pen(p.attribute);
}

void screen_shadow::raw_end() {
    forget_everything();
    place(wanted, 0, 0, false, false);
    place(shown, 0, 0, false, false);
    pen_known = false;
}

void screen_shadow::terminal_shows(const pc::text_screen& screen, bool wrap_waits, shadow_pen p) {
    for (int r = 0; r < shadow_rows; ++r) {
        for (int c = 0; c < shadow_columns; ++c)
            shown.cells[r][c] = shadow_cell{screen.cells[r][c].character, screen.cells[r][c].attribute, true};
        dirty[r] = true;
    }
    nothing_known = false;
    clear_pending = false;
    place(shown, screen.cursor_column, screen.cursor_row, wrap_waits, true);
    pen_known = p.known;
    pen = p.attribute;
}

void screen_shadow::overlay(int column, int row, std::uint8_t character, std::uint8_t attribute) {
    if (column < 0 || column > last_column || row < 0 || row > last_row) return;
    const shadow_cell c{character, attribute, true};
    wanted.cells[row][column] = c;
    shown.cells[row][column] = c;
    nothing_known = false;
    // The terminal put its cursor and colours back; whether it still waits
    // to wrap, and whether the colours came back, is not relied on.
    shown.cursor_known = false;
    pen_known = false;
}

}  // namespace runtime
