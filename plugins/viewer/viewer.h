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

// The board's columns, used alike by the frame (headings and rules) and by
// the rows: where each starts on the screen, how many columns its text
// fills, how far its rule reaches, and its heading. The status rule, and a
// waiting row's blank status, run on to the screen's edge. The tools
// outside the door lay out their board by this table too.
struct board_column {
    std::int16_t start;
    std::int16_t width;
    std::int16_t rule;
    const char* heading;
};
enum board_column_name { node_column, name_column, city_column, status_column };
constexpr std::int16_t screen_width = 80;
constexpr board_column board_columns[] = {
    {1, 4, 4, "Node"},
    {7, 33, 33, "User Name"},
    {42, 15, 15, "Calling From"},
    {59, 21, screen_width - 59 + 1, "Current Status"},
};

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
