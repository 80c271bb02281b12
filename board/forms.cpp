// SPDX-License-Identifier: MIT
#include "board/forms.h"

#include <string_view>

#include <nlohmann/json.hpp>

namespace board {

// Turns a snapshot of the board into JSON or a plain text table, and writes the column layout as
// JSON. The table and the layout both come from the columns array, so a change there reaches them
// together. A text line is built column by column, gap_before and then the cell, and end_line
// closes it. The JSON carries each row's own name, while the table puts a fixed text there for
// sysop and waiting rows.
std::string json_text(const snapshot& board) {
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const node_row& row : board.rows) {
        nodes.push_back({{"node", row.node},
                         {"state", state_name(row.state)},
                         {"name", row.name},
                         {"city", row.city},
                         {"activity", row.activity}});
    }
    nlohmann::ordered_json document = {{"node_count", board.node_count}, {"nodes", std::move(nodes)}};
    // The texts are UTF-8 made here from code page 437; nothing invalid can
    // reach the encoder, and it would be replaced rather than thrown at.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string name_shown(const node_row& row) {
    switch (row.state) {
        case node_state::caller: return row.name;
        case node_state::sysop: return sysop_text;
        case node_state::waiting: return waiting_text;
    }
    return row.name;
}

namespace {

// Cells are padded to full width, so without the trimming a waiting row would carry a tail of
// blanks after its text.
void end_line(std::string& text, std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line;
    text += '\n';
}

}  // namespace

// The width counts characters, not bytes: U+2500 takes three bytes in UTF-8, so rule(5) has a
// size() of 15.
std::string rule(int width) {
    std::string r;
    for (int i = 0; i < width; ++i) r += "\u2500";
    return r;
}

std::string gap_before(std::size_t k) {
    if (k == 0) return std::string(static_cast<std::size_t>(columns[0].start - 1), ' ');
    const column& before = columns[k - 1];
    // A column that starts at 5 with width 20 ends at 24; if the next starts at 27, the gap is two
    // blanks. Columns must stand in order without overlap, or the cast turns a negative gap into a
    // huge size.
    return std::string(static_cast<std::size_t>(columns[k].start - before.start - before.width), ' ');
}

std::string field_text(const node_row& row, const column& c) {
    const std::string_view field = c.field;
    if (field == "node") return std::to_string(row.node);
    if (field == "name") return name_shown(row);
    if (field == "city") return row.city;
    if (field == "activity") return row.activity;
    return "";
}

std::string cell(const node_row& row, std::size_t k) {
    const column& c = columns[k];
    // A waiting row shows only its number and the waiting text; the cells after them are blank as
    // far as the rule reaches.
    if (row.state == node_state::waiting && k > static_cast<std::size_t>(viewer::name_column))
        return std::string(static_cast<std::size_t>(c.rule), ' ');
    std::string text = fitted(field_text(row, c), static_cast<std::size_t>(c.width));
    if (c.right_aligned) {  // the blanks that fill the cell go before the text
        // With width 3, "7  " gives end 1 and becomes "  7". In an all-blank cell npos + 1 wraps
        // to 0, and the cell stays blank.
        const std::size_t end = text.find_last_not_of(' ') + 1;
        text = std::string(text.size() - end, ' ') + text.substr(0, end);
    }
    return text;
}

std::string heading_line() {
    std::string line;
    for (std::size_t k = 0; k < column_count; ++k)
        line += gap_before(k) + fitted(columns[k].heading, static_cast<std::size_t>(columns[k].width));
    return line;
}

std::string heading_rule(bool to_the_rules_end) {
    std::string line;
    for (std::size_t k = 0; k < column_count; ++k)
        line += gap_before(k) + rule(to_the_rules_end ? columns[k].rule : columns[k].width);
    return line;
}

std::string layout_json() {
    nlohmann::ordered_json layout = nlohmann::ordered_json::array();
    for (const column& c : columns)
        layout.push_back({{"field", c.field},
                          {"start", c.start},
                          {"width", c.width},
                          {"rule", c.rule},
                          {"right_aligned", c.right_aligned},
                          {"colour", c.colour}});
    // blank_after is the index that cell compares with, so a reader of this layout can blank
    // waiting rows after the same column.
    return nlohmann::ordered_json{{"columns", std::move(layout)}, {"blank_after", viewer::name_column}}.dump();
}

std::string plain_text(const snapshot& board) {
    std::string text;
    end_line(text, heading_line());
    end_line(text, heading_rule());
    for (const node_row& row : board.rows) {
        std::string line;
        for (std::size_t k = 0; k < column_count; ++k) line += gap_before(k) + cell(row, k);
        end_line(text, line);
    }
    return text;
}

}  // namespace board
