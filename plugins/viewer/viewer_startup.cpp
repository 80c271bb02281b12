// SPDX-License-Identifier: MIT
// actview's start-up: environment, integrity check, its own activity, the
// arguments, the work area and the frame; then the refresh loop.
#include "host/host.h"
#include "plugins/activity/activity_file.h"
#include "plugins/entries.h"
#include "plugins/viewer/cell.h"
#include "plugins/viewer/program_integrity.h"
#include "plugins/viewer/term/keyboard.h"
#include "plugins/viewer/term/multitasker.h"
#include "plugins/viewer/term/screen.h"
#include "plugins/viewer/viewer.h"

namespace viewer {

std::int16_t refresh_seconds = 0;
char sysop_text[text_area_size];
char waiting_text[text_area_size];
char* work_buffer = nullptr;
std::uint8_t leave_requested = 0;

namespace {

constexpr char own_activity[] = "Using Quendrix V2.11";
constexpr std::int16_t lowest_refresh = 1;
constexpr std::int16_t highest_refresh = 10;
constexpr std::int16_t title_menu_function = 5;
constexpr char title_menu_data[] = "QUENDRIX";

// Each message is the whole format text of one print.
enum message { counter_missing, counter_range, allocation_failed };
constexpr const char* messages[] = {
    "\x0C\x0A\x01sorry needs a counter for wait sequence\x0A",
    "\x0C\x0A\x01sorry counter must be between 1 and 10 sec.\x0A",
    "\x01" "ERROR: allocation\x0A",
};

// The title, in a fixed area of 40 bytes; its checksum is the compiler's.
constexpr char title[text_area_size] = "\x01J\x07" "e\x04X\x03   QUENDRIX v\x07" "2.11 \x01";
constexpr std::uint64_t title_checksum = area_checksum(title);

// The frame: each item is one goto_xy and one print. The title and the
// top rule first, then a heading and a rule under it for each column the
// viewer's screen shows (the board's table), then the footer, on the row
// after the table's last.
constexpr std::int16_t title_row = 1;
constexpr std::int16_t top_rule_row = 2;
constexpr std::int16_t heading_row = 3;
constexpr std::int16_t rule_row = 4;
constexpr char footer[] = "\x07Press \x03[\x01" "Enter\x03]\x07 To Exit Quendrix.";

bool on_screen(const board_column& column) { return column.shown != shown_by::tools_only; }

// The last column the screen shows: its heading ends the heading line.
constexpr int last_shown_column() {
    int last = 0;
    for (int k = 0; k < board_column_count; ++k)
        if (board_columns[k].shown != shown_by::tools_only) last = k;
    return last;
}

[[noreturn]] void end_with(message m) {
    host::print(messages[m]);
    term::pause_prompt();
    if (m == allocation_failed) term::clear_screen();
    host::end_plugin();
}

void print_piece(std::int16_t column, std::int16_t row, cell& piece) {
    host::goto_xy(column, row);
    host::print("%s", piece.text());
}

void draw_frame() {
    host::goto_xy(1, title_row);
    host::print("%s", title);
    {
        cell rule;
        rule.put(host::colour_code(4));
        rule.bars(screen_width);
        print_piece(1, top_rule_row, rule);
    }
    // Headings in colour 7, the rules under them in colour 4: the first
    // piece of each line carries the code, and it stays in force.
    bool first = true;
    for (int k = 0; k < board_column_count; ++k) {
        const board_column& column = board_columns[k];
        if (!on_screen(column)) continue;
        cell heading;
        if (first) heading.put(host::colour_code(7));
        heading.own_text(column.heading, column.width);
        if (k == last_shown_column()) heading.put(host::new_line_code);
        print_piece(column.start, heading_row, heading);
        first = false;
    }
    first = true;
    for (const board_column& column : board_columns) {
        if (!on_screen(column)) continue;
        cell rule;
        if (first) rule.put(host::colour_code(4));
        rule.bars(column.rule);
        print_piece(column.start, rule_row, rule);
        first = false;
    }
    host::goto_xy(board_columns[name_column].start, footer_row(host::node_count()));
    host::print(footer);
}

}  // namespace

void viewer_start() {
    refresh_seconds = 0;
    host::str_copy(sysop_text, default_sysop_text);
    host::str_copy(waiting_text, default_waiting_text);
    work_buffer = nullptr;
    leave_requested = 0;
    node_table_start();
}

void actview(int argc, char** argv) {
    term::multitasker_start();
    term::keyboard_start();
    viewer_start();

    term::detect_multitasker();
    term::report_multitasker();

    // A program or title that is not the one built ends at once, silently.
    const char* program = argc > 0 ? argv[0] : nullptr;
    if (!program_file_intact(program) || !area_intact(title, sizeof title, title_checksum)) host::end_plugin();

    activity::record_activity(own_activity);

    if (argc < 2) end_with(counter_missing);
    // The replacement texts are taken before the interval is checked; a
    // longer one is cut to its area.
    if (argc > 2) host::str_copy(sysop_text, argv[2]);
    if (argc > 3) host::str_copy(waiting_text, argv[3]);
    // Checked on the full 32-bit value, so that no text wraps into range.
    std::int32_t seconds = host::to_int(argv[1]);
    if (seconds < lowest_refresh || seconds > highest_refresh) end_with(counter_range);
    refresh_seconds = static_cast<std::int16_t>(seconds);

    work_buffer = static_cast<char*>(host::mem_alloc(work_buffer_size));
    if (work_buffer == nullptr) end_with(allocation_failed);

    host::print("\x0A\x0C");
    host::menu_function(title_menu_function, title_menu_data);
    draw_frame();
    refresh_loop();
}

}  // namespace viewer
