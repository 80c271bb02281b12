// SPDX-License-Identifier: MIT
// The viewer's state, set up by its start-up and used by its refresh loop.
#pragma once

#include <cstdint>

namespace viewer {

constexpr int text_area_size = 40;   // 39 characters and a 0 byte
constexpr int work_buffer_size = 100;

// What a node in local use by the sysop shows; also sysop_text's default.
inline constexpr char default_sysop_text[] = "Currently In Use By The SysOp";
inline constexpr char default_waiting_text[] = "Waiting For A Call";

// The per-node tables hold nodes 1 to 999 (entry 0 unused); a node count
// above that is served up to node 999.
constexpr int node_table_size = 1000;
constexpr int last_table_node = node_table_size - 1;
constexpr int status_area_size = 23;  // 22 characters and a 0 byte

// The board's columns, the one table the frame (headings and rules), the
// rows' cells and the tools outside the door are all laid out by: where each
// starts on the screen, how many columns its text fills, how far its rule
// reaches, its heading, and who shows it. The status rule, and a waiting
// row's blank status, run on to the screen's edge. A column added here is
// drawn by the frame at once; every kind of row, and the tools, name each
// column in a switch or a table of the same length, so a column none of them
// fills does not compile.
enum class shown_by : std::uint8_t {
    everyone,    // the viewer's screen and the tools alike
    tools_only,  // the tools outside the door; the viewer's screen leaves it out
};
struct board_column {
    std::int16_t start;
    std::int16_t width;
    std::int16_t rule;
    const char* heading;
    shown_by shown = shown_by::everyone;
};
enum board_column_name { node_column, name_column, city_column, status_column, board_column_count };
constexpr std::int16_t screen_width = 80;
constexpr board_column board_columns[board_column_count] = {
    {1, 4, 4, "Node"},
    {7, 33, 33, "User Name"},
    {42, 15, 15, "Calling From"},
    {59, 21, screen_width - 59 + 1, "Current Status"},
};

namespace detail {
// Every entry filled, in screen order, each within the screen.
constexpr bool columns_laid_out() {
    std::int16_t end = 1;
    for (const board_column& c : board_columns) {
        if (c.heading == nullptr || c.width < 1 || c.rule < c.width || c.start < end) return false;
        int heading_length = 0;
        while (c.heading[heading_length] != '\0') ++heading_length;
        if (heading_length > c.width) return false;
        if (c.start + c.rule - 1 > screen_width) return false;
        end = static_cast<std::int16_t>(c.start + c.rule);
    }
    return true;
}
}  // namespace detail
static_assert(detail::columns_laid_out(), "every board column is filled in, in order, within the screen");

// The widest cell a row prints: a column's width and the colour codes a
// sysop's text may keep in it.
constexpr int widest_cell = screen_width + 40;

// The caller's screen has 25 rows: the table fits 19 nodes on rows 5 to 23.
// A larger table is shown in pages of 19 nodes, one page per refresh cycle,
// with the footer on row 25.
constexpr int rows_per_page = 19;
constexpr std::int16_t paged_footer_row = 25;
constexpr std::int16_t footer_row(std::int16_t node_count) {
    return node_count <= rows_per_page ? static_cast<std::int16_t>(node_count + 6) : paged_footer_row;
}

extern std::int16_t refresh_seconds;
extern char sysop_text[text_area_size];
extern char waiting_text[text_area_size];
extern char* work_buffer;
extern std::uint8_t leave_requested;

// The refresh loop's per-node state.
extern std::uint8_t sysop_flag[node_table_size];
extern char sysop_activity[node_table_size][status_area_size];

// Put the state to what the plug-in starts with: the default texts, the
// tables cleared, no leave requested, the first page next.
void viewer_start();
void node_table_start();

// Runs refresh cycles until the caller leaves; ends the plug-in.
[[noreturn]] void refresh_loop();

}  // namespace viewer
