// SPDX-License-Identifier: MIT
// The caller's screen as plain lines (see plain_text.h).
#include "runtime/terminal/plain_text.h"

#include <cstdio>
#include <cstring>

#include "runtime/pc/code_page_437.h"

namespace runtime {

namespace {

using row_text = std::uint8_t[pc::screen_columns];

constexpr std::uint8_t blank = ' ';

// A row as the caller gets it.
void plain_row(const row_text& cells, row_text& out) {
    for (int c = 0; c < pc::screen_columns; ++c) out[c] = static_cast<std::uint8_t>(cp437_plain(cells[c]));
}

// The columns up to the last one that is not blank; 0 for a blank row.
int text_length(const row_text& plain) {
    int length = pc::screen_columns;
    while (length > 0 && plain[length - 1] == blank) --length;
    return length;
}

// The first word of a row: where it begins and how long it is.
struct word {
    int start = 0;
    int length = 0;
};

word first_word(const row_text& plain) {
    word w;
    while (w.start < pc::screen_columns && plain[w.start] == blank) ++w.start;
    while (w.start + w.length < pc::screen_columns && plain[w.start + w.length] != blank) ++w.length;
    return w;
}

bool same_word(const row_text& a, word wa, const row_text& b, word wb) {
    return wa.length == wb.length && std::memcmp(a + wa.start, b + wb.start, static_cast<std::size_t>(wa.length)) == 0;
}

// The screen as the caller would get it now.
struct plain_screen {
    row_text rows[pc::screen_rows];
    int length[pc::screen_rows];
};

void take_screen(const plain_text_state& p, plain_screen& s) {
    for (int r = 0; r < pc::screen_rows; ++r) {
        plain_row(p.screen.cells[r], s.rows[r]);
        s.length[r] = text_length(s.rows[r]);
    }
}

// Whether the first word of row r leads another row that holds text too.
bool word_shared(const plain_screen& s, int r) {
    const word w = first_word(s.rows[r]);
    for (int other = 0; other < pc::screen_rows; ++other) {
        if (other == r || s.length[other] == 0) continue;
        if (same_word(s.rows[r], w, s.rows[other], first_word(s.rows[other]))) return true;
    }
    return false;
}

void send_line(plain_text_state& p, const plain_screen& s, int r, bool numbered) {
    char line[16 + pc::screen_columns + 2];
    int used = numbered ? std::snprintf(line, 16, "row %d: ", r + 1) : 0;
    std::memcpy(line + used, s.rows[r], static_cast<std::size_t>(s.length[r]));
    used += s.length[r];
    line[used++] = '\r';
    line[used++] = '\n';
    p.line->send(line, static_cast<std::size_t>(used));
}

// What changed since the caller was last given the screen goes out, and
// counts as given. Rows that go out because the screen scrolls are new
// lines of running text: they are never numbered.
void give(plain_text_state& p, bool scrolling) {
    plain_screen s;
    take_screen(p, s);
    bool changed[pc::screen_rows] = {};
    int changed_count = 0;
    int text_rows = 0;
    bool emptied = false;
    for (int r = 0; r < pc::screen_rows; ++r) {
        if (s.length[r] > 0) ++text_rows;
        changed[r] = std::memcmp(s.rows[r], p.given[r], sizeof s.rows[r]) != 0;
        if (!changed[r]) continue;
        ++changed_count;
        if (s.length[r] == 0) emptied = true;
    }
    if (changed_count == 0 && !p.whole_asked) return;
    const bool whole = p.whole_asked || p.cleared || emptied || changed_count * 2 > text_rows;
    p.whole_asked = false;
    p.cleared = false;
    for (int r = 0; r < pc::screen_rows; ++r) {
        if (s.length[r] == 0 || !(whole || changed[r])) continue;
        if (!p.in_drawing && p.given_any) p.line->send("\r\n", 2);
        p.in_drawing = true;
        p.given_any = true;
        send_line(p, s, r, !whole && !scrolling && word_shared(s, r));
    }
    std::memcpy(p.given, s.rows, sizeof p.given);
}

// The screen is about to scroll up one row: what changed goes out first,
// and the rows given move up with it.
void before_scroll(plain_text_state& p) {
    give(p, true);
    std::memmove(p.given[0], p.given[1], sizeof p.given - sizeof p.given[0]);
    std::memset(p.given[pc::last_row], blank, sizeof p.given[0]);
}

}  // namespace

void plain_text_start(plain_text_state& p, plain_text_line& line) {
    p.line = &line;
    pc::grid_clear(p.screen, blank);
    std::memset(p.given, blank, sizeof p.given);
    p.whole_asked = false;
    p.cleared = true;
    p.given_any = false;
    p.in_drawing = false;
}

void plain_text_put(plain_text_state& p, std::uint8_t character) {
    if (p.screen.wrap_pending && p.screen.cursor_row >= pc::last_row) before_scroll(p);
    pc::grid_put(p.screen, character, blank);
}

void plain_text_new_line(plain_text_state& p) {
    if (p.screen.cursor_row >= pc::last_row) before_scroll(p);
    pc::grid_new_line(p.screen, blank);
}

void plain_text_clear(plain_text_state& p) {
    pc::grid_clear(p.screen, blank);
    p.cleared = true;
}

void plain_text_move(plain_text_state& p, int column, int row) { pc::grid_move(p.screen, column, row); }

void plain_text_give_whole(plain_text_state& p) { p.whole_asked = true; }

void plain_text_drawing_end(plain_text_state& p) {
    give(p, false);
    p.in_drawing = false;
}

}  // namespace runtime
