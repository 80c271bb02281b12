// SPDX-License-Identifier: MIT
// The shadow of the caller's screen: the wanted and the shown image, and the
// sync that sends the difference.
#include "runtime/terminal/screen_shadow.h"

namespace runtime {

namespace {

using pc::last_column;
using pc::last_row;

struct cell {
    std::uint8_t character = ' ';
    std::uint8_t attribute = 0x07;
    bool known = false;
};

bool same(const cell& a, const cell& b) {
    return a.known && b.known && a.character == b.character && a.attribute == b.attribute;
}

// An image: the cells and the cursor of the caller's screen as a text
// grid, the cursor's place possibly unknown.
struct image : pc::text_grid<cell> {
    bool cursor_known = false;
};

void place(image& i, int column, int row, bool wrap_pending, bool known) {
    i.cursor_column = static_cast<std::uint8_t>(column);
    i.cursor_row = static_cast<std::uint8_t>(row);
    i.wrap_pending = wrap_pending;
    i.cursor_known = known;
}

void copy_cursor(image& to, const image& from) {
    place(to, from.cursor_column, from.cursor_row, from.wrap_pending, from.cursor_known);
}

// The shadow is one object, `shadow`: where it draws, both images, and
// what is known of the terminal's pen.
struct screen_shadow_state {
    shadow_sink out{};
    image wanted;
    image shown;
    // Invariant: a row not marked dirty holds no known wanted cell that differs
    // from the shown one. While the wanted cursor is unknown the terminal's cursor is
    // at that same unknown place.
    bool dirty[shadow_rows] = {};
    bool pen_known = false;
    std::uint8_t pen = 0;
    bool clear_pending = false;  // the wanted image was cleared; the terminal is not yet
    std::uint8_t clear_attribute = 0;
    bool nothing_known = true;  // both images are wholly unknown
};
screen_shadow_state shadow;

// ---- images ---------------------------------------------------------------------

void fill(image& i, const cell& c) { pc::grid_fill(i, c); }

void forget_everything() {
    if (!shadow.nothing_known) {
        fill(shadow.wanted, cell{});
        fill(shadow.shown, cell{});
        shadow.nothing_known = true;
    }
    for (bool& d : shadow.dirty) d = false;
    shadow.clear_pending = false;
}

void scroll(image& i, const cell& blank) {
    if (blank.known) shadow.nothing_known = false;
    pc::grid_scroll(i, blank);
}

cell blank_in(shadow_pen p) { return p.known ? cell{' ', p.attribute, true} : cell{}; }

// ---- the terminal -----------------------------------------------------------------

void set_pen(std::uint8_t attribute) {
    if (shadow.pen_known && shadow.pen == attribute) return;
    shadow.out.pen(attribute);
    shadow.pen = attribute;
    shadow.pen_known = true;
}

void move_terminal(int column, int row) {
    shadow.out.move(column, row);
    place(shadow.shown, column, row, false, true);
}

int digits(int n) { return n >= 10 ? 2 : 1; }

// ESC [ row ; column H
std::size_t move_size(int column, int row) {
    return static_cast<std::size_t>(4 + digits(row + 1) + digits(column + 1));
}

bool terminal_at(int column, int row) {
    return shadow.shown.cursor_known && !shadow.shown.wrap_pending && shadow.shown.cursor_column == column && shadow.shown.cursor_row == row;
}

// Where the cursor stands a few cells before (column, row) on the same row,
// sending those cells again as they are is cheaper than a move.
bool cross_to(int column, int row) {
    if (!shadow.shown.cursor_known || shadow.shown.wrap_pending || shadow.shown.cursor_row != row || shadow.shown.cursor_column >= column || !shadow.pen_known)
        return false;
    const std::size_t limit = move_size(column, row);
    std::size_t size = 0;
    for (int c = shadow.shown.cursor_column; c < column; ++c) {
        const cell& s = shadow.shown.cells[row][c];
        if (!s.known || s.attribute != shadow.pen) return false;
        size += shadow.out.glyph_size(s.character);
        if (size >= limit) return false;
    }
    for (int c = shadow.shown.cursor_column; c < column; ++c) shadow.out.glyph(shadow.shown.cells[row][c].character);
    shadow.shown.cursor_column = static_cast<std::uint8_t>(column);
    return true;
}

void draw(int column, int row) {
    const cell& w = shadow.wanted.cells[row][column];
    if (!terminal_at(column, row) && !cross_to(column, row)) move_terminal(column, row);
    set_pen(w.attribute);
    shadow.out.glyph(w.character);
    shadow.shown.cells[row][column] = w;
    pc::grid_step(shadow.shown);
}

// The erase to the end of a line (ESC [ K): three bytes, where sending the blanks
// would take at least one a cell.
constexpr int erase_size = 3;

// Where the changed cells of row r end in blanks of one colour that run to
// the row's end, and erasing them is shorter than sending them: the first
// changed cell of that run, or -1. The run's cells that show the same
// already are crossed by the erase too, which leaves them as they are.
int erasable_tail(int r) {
    if (shadow.out.erase_to_end == nullptr) return -1;
    const cell& last = shadow.wanted.cells[r][last_column];
    // An erased cell takes the pen's colours but neither its brightness nor
    // its blink: only blanks without those are erased, so that the cells
    // are the same as the blanks would be.
    if (!last.known || last.character != ' ' || (last.attribute & 0x88) != 0) return -1;
    int first_changed = -1;
    int last_changed = -1;
    for (int c = last_column; c >= 0; --c) {
        const cell& w = shadow.wanted.cells[r][c];
        if (!w.known || w.character != ' ' || w.attribute != last.attribute) break;
        if (!same(w, shadow.shown.cells[r][c])) {
            first_changed = c;
            if (last_changed < 0) last_changed = c;
        }
    }
    if (first_changed < 0) return -1;
    // The erase leaves the cursor where it began; where the cursor is to
    // stand further on in this row, it costs a move there besides.
    std::size_t cost = erase_size;
    if (shadow.wanted.cursor_known && shadow.wanted.cursor_row == r && shadow.wanted.cursor_column > first_changed)
        cost += move_size(shadow.wanted.cursor_column, r);
    if (static_cast<std::size_t>(last_changed - first_changed + 1) <= cost) return -1;
    return first_changed;
}

// Erases row r from `column` to its end, in the colour of the blanks wanted
// there.
void erase_tail(int column, int r) {
    const cell& w = shadow.wanted.cells[r][column];
    if (!terminal_at(column, r) && !cross_to(column, r)) move_terminal(column, r);
    set_pen(w.attribute);
    shadow.out.erase_to_end();
    for (int c = column; c < shadow_columns; ++c) shadow.shown.cells[r][c] = w;
}

bool shown_blank(std::uint8_t attribute) {
    const cell blank{' ', attribute, true};
    for (const auto& row : shadow.shown.cells)
        for (const auto& s : row)
            if (!same(s, blank)) return false;
    return true;
}

// A terminal that waits to wrap where the wanted cursor does not would wrap
// with the next glyph: it is moved. The other way round it shows the cursor
// in the same place; what is sent next takes care of the wrap.
void place_cursor() {
    if (!shadow.wanted.cursor_known) return;
    if (shadow.shown.cursor_known && shadow.shown.cursor_column == shadow.wanted.cursor_column && shadow.shown.cursor_row == shadow.wanted.cursor_row &&
        !(shadow.shown.wrap_pending && !shadow.wanted.wrap_pending))
        return;
    move_terminal(shadow.wanted.cursor_column, shadow.wanted.cursor_row);
}

// The wanted cursor's pending wrap, carried out on both images: the next
// line, or a scroll at the bottom. The terminal follows by itself when it
// waits to wrap at the same place; otherwise CR LF takes it there.
void wrap_both(shadow_pen p) {
    const bool terminal_waits = shadow.shown.cursor_known && shadow.shown.wrap_pending && shadow.shown.cursor_row == shadow.wanted.cursor_row;
    if (!terminal_waits) shadow.out.new_line();
    if (shadow.wanted.cursor_row == last_row) {
        scroll(shadow.wanted, blank_in(p));
        scroll(shadow.shown, blank_in(p));
    }
    const int row = shadow.wanted.cursor_row == last_row ? last_row : shadow.wanted.cursor_row + 1;
    place(shadow.wanted, 0, row, false, true);
    // A terminal that waits wraps with the next glyph; until then it stands
    // where it stood, which the next draw does not rely on.
    if (!terminal_waits) copy_cursor(shadow.shown, shadow.wanted);
}

// Sends everything pending and the colours in force, so that what goes out
// next acts exactly as it would have had everything been sent as it came.
void before_direct(shadow_pen p) {
    shadow_sync();
    if (p.known) set_pen(p.attribute);
}

// The bottom row scrolls with the colours in force, on the line as on both
// images; what was pending is sent first.
void scroll_both(shadow_pen p) {
    before_direct(p);
    if (!(shadow.shown.cursor_known && shadow.shown.cursor_row == last_row)) move_terminal(shadow.wanted.cursor_column, last_row);
    shadow.out.new_line();
    scroll(shadow.wanted, blank_in(p));
    scroll(shadow.shown, blank_in(p));
    place(shadow.wanted, 0, last_row, false, true);
    copy_cursor(shadow.shown, shadow.wanted);
}

// ---- output sent at once ---------------------------------------------------------------

void direct_put(std::uint8_t character, shadow_pen p) {
    before_direct(p);
    if (!shadow.wanted.cursor_known) {
        shadow.out.glyph(character);
        forget_everything();
        return;
    }
    if (shadow.wanted.wrap_pending) wrap_both(p);
    shadow.out.glyph(character);
    shadow.wanted.cells[shadow.wanted.cursor_row][shadow.wanted.cursor_column] = cell{};
    shadow.shown.cells[shadow.wanted.cursor_row][shadow.wanted.cursor_column] = cell{};
    pc::grid_step(shadow.wanted);
    copy_cursor(shadow.shown, shadow.wanted);
}

void direct_new_line(shadow_pen p) {
    before_direct(p);
    shadow.out.new_line();
    if (!shadow.wanted.cursor_known) {
        forget_everything();  // a scroll may have moved what was known
        return;
    }
    if (shadow.wanted.cursor_row == last_row) {
        scroll(shadow.wanted, blank_in(p));
        scroll(shadow.shown, blank_in(p));
    }
    place(shadow.wanted, 0, shadow.wanted.cursor_row == last_row ? last_row : shadow.wanted.cursor_row + 1, false, true);
    copy_cursor(shadow.shown, shadow.wanted);
}

void direct_clear(shadow_pen p) {
    before_direct(p);
    shadow.out.clear();
    forget_everything();
    place(shadow.wanted, 0, 0, false, true);
    copy_cursor(shadow.shown, shadow.wanted);
}

}  // namespace

void shadow_start(const shadow_sink& sink) {
    shadow.out = sink;
    shadow.nothing_known = false;
    forget_everything();
    place(shadow.wanted, 0, 0, false, false);
    place(shadow.shown, 0, 0, false, false);
    shadow.pen_known = false;
    shadow.pen = 0;
}

void shadow_put(std::uint8_t character, shadow_pen p) {
    if (!p.known || !shadow.wanted.cursor_known) {
        direct_put(character, p);
        return;
    }
    if (shadow.wanted.wrap_pending) {
        if (shadow.wanted.cursor_row == last_row) {
            scroll_both(p);
        } else {
            place(shadow.wanted, 0, shadow.wanted.cursor_row + 1, false, true);
        }
    }
    cell& w = shadow.wanted.cells[shadow.wanted.cursor_row][shadow.wanted.cursor_column];
    const cell now{character, p.attribute, true};
    if (!same(w, now)) {
        w = now;
        shadow.dirty[shadow.wanted.cursor_row] = true;
        shadow.nothing_known = false;
    }
    pc::grid_step(shadow.wanted);
}

void shadow_new_line(shadow_pen p) {
    if (!p.known || !shadow.wanted.cursor_known) {
        direct_new_line(p);
        return;
    }
    if (shadow.wanted.cursor_row == last_row) {
        scroll_both(p);
    } else {
        place(shadow.wanted, 0, shadow.wanted.cursor_row + 1, false, true);
    }
}

void shadow_clear(shadow_pen p) {
    if (!p.known) {
        direct_clear(p);
        return;
    }
    fill(shadow.wanted, cell{' ', p.attribute, true});
    for (bool& d : shadow.dirty) d = true;
    shadow.nothing_known = false;
    place(shadow.wanted, 0, 0, false, true);
    shadow.clear_pending = true;
    shadow.clear_attribute = p.attribute;
}

void shadow_move(int column, int row) {
    column = column < 0 ? 0 : (column > last_column ? last_column : column);
    row = row < 0 ? 0 : (row > last_row ? last_row : row);
    place(shadow.wanted, column, row, false, true);
}

void shadow_sync() {
    if (shadow.clear_pending) {
        shadow.clear_pending = false;
        if (!shown_blank(shadow.clear_attribute)) {
            set_pen(shadow.clear_attribute);
            shadow.out.clear();
            fill(shadow.shown, cell{' ', shadow.clear_attribute, true});
            place(shadow.shown, 0, 0, false, true);
        }
    }
    for (int r = 0; r < shadow_rows; ++r) {
        if (!shadow.dirty[r]) continue;
        shadow.dirty[r] = false;
        const int erase_from = erasable_tail(r);
        const int end = erase_from >= 0 ? erase_from : shadow_columns;
        for (int c = 0; c < end; ++c) {
            const cell& w = shadow.wanted.cells[r][c];
            if (w.known && !same(w, shadow.shown.cells[r][c])) draw(c, r);
        }
        if (erase_from >= 0) erase_tail(erase_from, r);
    }
    place_cursor();
}

void shadow_raw_begin(shadow_pen p) {
    shadow_sync();
    // A terminal that should wait to wrap at the last column, but stands
    // there after a move, is made to wait by writing that cell once more.
    if (shadow.wanted.cursor_known && shadow.wanted.wrap_pending && !(shadow.shown.cursor_known && shadow.shown.wrap_pending)) {
        const cell& last = shadow.shown.cells[shadow.wanted.cursor_row][last_column];
        if (last.known) {
            move_terminal(last_column, shadow.wanted.cursor_row);
            set_pen(last.attribute);
            shadow.out.glyph(last.character);
            shadow.shown.wrap_pending = true;
        }
    }
    if (p.known) set_pen(p.attribute);
}

void shadow_raw_end() {
    forget_everything();
    place(shadow.wanted, 0, 0, false, false);
    place(shadow.shown, 0, 0, false, false);
    shadow.pen_known = false;
}

void shadow_terminal_shows(const pc::text_screen& screen, bool wrap_waits, shadow_pen p) {
    for (int r = 0; r < shadow_rows; ++r) {
        for (int c = 0; c < shadow_columns; ++c)
            shadow.shown.cells[r][c] = cell{screen.cells[r][c].character, screen.cells[r][c].attribute, true};
        shadow.dirty[r] = true;
    }
    shadow.nothing_known = false;
    shadow.clear_pending = false;
    place(shadow.shown, screen.cursor_column, screen.cursor_row, wrap_waits, true);
    shadow.pen_known = p.known;
    shadow.pen = p.attribute;
}

void shadow_overlay(int column, int row, std::uint8_t character, std::uint8_t attribute) {
    if (column < 0 || column > last_column || row < 0 || row > last_row) return;
    const cell c{character, attribute, true};
    shadow.wanted.cells[row][column] = c;
    shadow.shown.cells[row][column] = c;
    shadow.nothing_known = false;
    // The terminal put its cursor and colours back; whether it still waits
    // to wrap, and whether the colours came back, is not relied on.
    shadow.shown.cursor_known = false;
    shadow.pen_known = false;
}

}  // namespace runtime
