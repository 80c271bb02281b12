// SPDX-License-Identifier: MIT
#include "board/forms.h"

#include <nlohmann/json.hpp>

namespace board {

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

void end_line(std::string& text, std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line;
    text += '\n';
}

}  // namespace

std::string rule(int width) {
    std::string r;
    for (int i = 0; i < width; ++i) r += "\u2500";
    return r;
}

std::string gap(column before, column after) {
    return std::string(static_cast<std::size_t>(after.start - before.start - before.width), ' ');
}

std::string heading_line() {
    return fitted("Node", node_column.width) + gap(node_column, name_column) + fitted("User Name", name_column.width) +
           gap(name_column, city_column) + fitted("Calling From", city_column.width) + gap(city_column, status_column) +
           fitted("Current Status", status_column.width);
}

std::string heading_rule() {
    return rule(node_column.width) + gap(node_column, name_column) + rule(name_column.width) +
           gap(name_column, city_column) + rule(city_column.width) + gap(city_column, status_column) +
           rule(status_column.width);
}

std::string plain_text(const snapshot& board) {
    std::string text;
    end_line(text, heading_line());
    end_line(text, heading_rule());
    for (const node_row& row : board.rows) {
        std::string number = std::to_string(row.node);
        end_line(text, std::string(static_cast<std::size_t>(node_column.width) - number.size(), ' ') + number +
                           gap(node_column, name_column) + fitted(name_shown(row), name_column.width) +
                           gap(name_column, city_column) + fitted(row.city, city_column.width) +
                           gap(city_column, status_column) + fitted(row.activity, status_column.width));
    }
    return text;
}

}  // namespace board
