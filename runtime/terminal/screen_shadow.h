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
class shadow_sink {
public:
    virtual void move(int column, int row) = 0;                  // cursor to the cell (from 0)
    virtual void pen(std::uint8_t attribute) = 0;                // draw in the colours of a PC attribute
    virtual void glyph(std::uint8_t character) = 0;              // one code page 437 glyph at the cursor
    virtual void clear() = 0;                                    // erase everything in the pen, cursor home
    virtual void new_line() = 0;                                 // CR LF; scrolls at the bottom row
    virtual std::size_t glyph_size(std::uint8_t character) = 0;  // bytes one glyph takes on the line
    virtual void erase_to_end() = 0;  // blanks from the cursor to the row's end in the pen's colours; the cursor stays

protected:
    ~shadow_sink() = default;
};

// The colour in force for output: a PC attribute, or not known (the
// terminal's own colours, or whatever a shown file left).
struct shadow_pen {
    bool known = false;
    std::uint8_t attribute = 0x07;
};

// A cell of an image: a character and PC attribute, or unknown.
struct shadow_cell {
    std::uint8_t character = ' ';
    std::uint8_t attribute = 0x07;
    bool known = false;
};

// An image: the cells and the cursor of the caller's screen as a text
// grid, the cursor's place possibly unknown.
struct shadow_image : pc::text_grid<shadow_cell> {
    bool cursor_known = false;
};

// One shadow: where it draws, both images, and what is known of the
// terminal's pen. Each terminal owns its own.
class screen_shadow {
public:
    // Everything unknown: the caller's screen is as the session found it.
    void start(shadow_sink& sink);

    // The output stream, laid onto the wanted image (or sent at once where the
    // shadow cannot follow it). A glyph at the last column leaves the cursor
    // waiting to wrap, as an ANSI terminal does; the bottom row scrolls.
    void put(std::uint8_t character, shadow_pen p);
    void new_line(shadow_pen p);
    void clear(shadow_pen p);
    void move(int column, int row);  // from 0; held to the screen

    // Sends what differs, and leaves the terminal's cursor where the wanted one
    // is. Called before every wait, sleep or read, and at the end.
    void sync();

    // Bytes the shadow cannot follow (a shown file, ANSI art among them) go out
    // between these two. Before: everything pending is sent, and the terminal's
    // pen and cursor are made what they would be had everything been sent as it
    // came. After: nothing of the screen is known any more.
    void raw_begin(shadow_pen p);
    void raw_end();

    // The terminal was drawn anew from outside the output stream (the caller's
    // screen brought back after a stop): it shows `screen`, its cursor where
    // the screen's is (waiting to wrap there when `wrap_waits`), drawing in `p`.
    // What is wanted and differs goes out at the next sync.
    void terminal_shows(const pc::text_screen& screen, bool wrap_waits, shadow_pen p);

    // A cell drawn onto the terminal from outside the output stream (the local
    // screen's own drawing on the operator's console), with the cursor and
    // colours put back afterwards by the terminal itself. Call sync
    // before sending it.
    void overlay(int column, int row, std::uint8_t character, std::uint8_t attribute);

private:
    void forget_everything();
    void scroll(shadow_image& i, const shadow_cell& blank);
    void set_pen(std::uint8_t attribute);
    void move_terminal(int column, int row);
    bool terminal_at(int column, int row);
    bool cross_to(int column, int row);
    void draw(int column, int row);
    int erasable_tail(int r);
    void erase_tail(int column, int r);
    bool shown_blank(std::uint8_t attribute);
    void place_cursor();
    void wrap_both(shadow_pen p);
    void before_direct(shadow_pen p);
    void scroll_both(shadow_pen p);
    void direct_put(std::uint8_t character, shadow_pen p);
    void direct_new_line(shadow_pen p);
    void direct_clear(shadow_pen p);

    shadow_sink* out = nullptr;
    shadow_image wanted;
    shadow_image shown;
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

}  // namespace runtime
