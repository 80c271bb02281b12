// SPDX-License-Identifier: MIT
// The caller's screen for a terminal that shows text only: a teletype, a
// screen reader, a printed log of the session (the drop file's emulation 0).
//
// What the plug-in draws is laid onto a screen of characters (the text
// grid of pc/text_grid.h) and nothing is sent while it draws. A drawing
// ends when the plug-in next looks for a key or waits for Enter, and at the
// end of the session; then it goes out as plain lines, CR LF after each:
//   - the whole screen, when the caller asked for it (Ctrl-L, Ctrl-R), and
//     when the drawing changed something and it is the first, or the
//     screen was cleared before it, or a row that held text became blank,
//     or more than half of the rows that hold text changed;
//   - else only the rows that changed, each whole, top to bottom. A row
//     whose first word leads another row of the screen too is led by its
//     number ("row 7: "), so that it is not taken for that other row.
// Rows that hold nothing but blanks are never sent, and each row is sent
// without its trailing blanks: never a line of spaces. A drawing that
// changed nothing sends nothing; a blank line sets each drawing apart from
// the one before. Before the screen scrolls up, the rows that changed go
// out as part of the drawing, so that no text is lost off the top; text
// that scrolls in is running text, and its lines are never numbered.
// Characters go out as cp437_plain gives them: bytes 20h to 7Eh, and no
// byte below 20h but CR and LF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/text_grid.h"

namespace runtime {

// How the lines reach the caller's line.
class plain_text_line {
public:
    virtual void send(const char* bytes, std::size_t count) = 0;

protected:
    ~plain_text_line() = default;
};

struct plain_text_state {
    plain_text_line* line = nullptr;
    pc::text_grid<std::uint8_t> screen{};  // what the plug-in drew, in code page 437
    // Each row as the caller was last given it.
    std::uint8_t given[pc::screen_rows][pc::screen_columns] = {};
    bool whole_asked = false;  // the next drawing gives the whole screen, changed or not
    bool cleared = true;       // the screen was cleared: a drawing that changed it gives it whole
    bool given_any = false;  // a drawing went out: the next one is set apart
    bool in_drawing = false;  // the current drawing sent lines already (before a scroll)
};

// Both screens blank, the cursor home; the first drawing gives the whole screen.
void plain_text_start(plain_text_state& p, plain_text_line& line);

// The plug-in's output, as an ANSI terminal would carry it out.
void plain_text_put(plain_text_state& p, std::uint8_t character);
void plain_text_new_line(plain_text_state& p);
void plain_text_clear(plain_text_state& p);
void plain_text_move(plain_text_state& p, int column, int row);  // from 0; held to the screen

// The next drawing gives the whole screen, changed or not.
void plain_text_give_whole(plain_text_state& p);

// The drawing ends: what it changed goes out.
void plain_text_drawing_end(plain_text_state& p);

}  // namespace runtime
