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

// Pieces of the board, for the text and the page alike: a rule of box
// lines; the blanks before column k (from the end of the column before it);
// the text of a node's field that a column shows; the cell row `row` shows
// in column k (cut or filled to the column's width, right-aligned where the
// column is; a waiting row's cells after the name are blank to their
// rule); the heading (each column filled to its width); and the rule below
// it, one box line for each character of each column, or to each rule's end.
std::string rule(int width);
std::string gap_before(std::size_t k);
std::string field_text(const node_row& row, const column& c);
std::string cell(const node_row& row, std::size_t k);
std::string heading_line();
std::string heading_rule(bool to_the_rules_end = false);

// The layout for the page's script: {"columns": [{"field", "start", "width",
// "rule", "right_aligned", "colour"}, ...], "blank_after": the index of the
// column after which a waiting row is blank}.
std::string layout_json();

}  // namespace board
