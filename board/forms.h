// SPDX-License-Identifier: MIT
// The board in the forms the tools give it out: one JSON document, and
// plain text with the board's four columns.
#pragma once

#include <string>

#include "board/board.h"

namespace board {

// {"node_count": N, "nodes": [{"node": 1, "state": "caller", "name": ...,
// "city": ..., "activity": ...}, ...]} on one line, without a line end.
std::string json_text(const snapshot& board);

// The board's heading, its rule and one line a node, each ending with a
// line end, with no escape codes and no trailing blanks. The name column
// shows the sysop's and the waiting text where the board does.
std::string plain_text(const snapshot& board);

// What a row shows in the name column.
std::string name_shown(const node_row& row);

// Pieces of the board's frame, for the text and the page alike: a rule of
// box lines, the blanks between two columns, the heading (each column
// filled to its width) and the rule below it, one box line for each
// character of each column.
std::string rule(int width);
std::string gap(column before, column after);
std::string heading_line();
std::string heading_rule();

}  // namespace board
