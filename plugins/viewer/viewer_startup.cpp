// SPDX-License-Identifier: MIT
// actview's start-up: environment, integrity check, its own activity, the
// arguments, the work area and the frame; then the refresh loop.
#include "host/host.h"
#include "plugins/activity/activity_file.h"
#include "plugins/entries.h"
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

// The frame: each item is one goto_xy and one print. Row 0 stands for the
// footer's row, which follows the table's height.
enum class item_kind : std::uint8_t {
    own_format,  // the text is its own format text
    title_text,  // the title, printed as the argument of "%s"
    filled,      // the format fills `width` columns with the text (a heading
                 // cut or filled with blanks, or a run of the bars)
};

struct frame_item {
    std::int16_t column;
    std::int16_t row;
    item_kind kind;
    const char* format;
    std::int16_t width = 0;
    const char* text = nullptr;
};

constexpr std::int16_t footer_marker = 0;
constexpr std::int16_t title_row = 1;
constexpr std::int16_t top_rule_row = 2;
constexpr std::int16_t heading_row = 3;
constexpr std::int16_t rule_row = 4;

// A run of horizontal bars (0xC4) as wide as the screen; a rule prints as
// many of them as it reaches.
struct bar_run {
    char text[screen_width + 1];
};
constexpr bar_run make_bars() {
    bar_run run{};
    for (int i = 0; i < screen_width; ++i) run.text[i] = '\xC4';
    return run;
}
constexpr bar_run bars = make_bars();

constexpr const board_column& node = board_columns[node_column];
constexpr const board_column& name = board_columns[name_column];
constexpr const board_column& city = board_columns[city_column];
constexpr const board_column& status = board_columns[status_column];

constexpr frame_item frame[] = {
    {1, title_row, item_kind::title_text, nullptr},
    {1, top_rule_row, item_kind::filled, "\x04%.*s", screen_width, bars.text},
    {node.start, heading_row, item_kind::filled, "\x07%-*s", node.width, node.heading},
    {name.start, heading_row, item_kind::filled, "%-*s", name.width, name.heading},
    {city.start, heading_row, item_kind::filled, "%-*s", city.width, city.heading},
    {status.start, heading_row, item_kind::filled, "%-*s\x0A", status.width, status.heading},
    {node.start, rule_row, item_kind::filled, "\x04%.*s", node.rule, bars.text},
    {name.start, rule_row, item_kind::filled, "%.*s", name.rule, bars.text},
    {city.start, rule_row, item_kind::filled, "%.*s", city.rule, bars.text},
    {status.start, rule_row, item_kind::filled, "%.*s", status.rule, bars.text},
    {name.start, footer_marker, item_kind::own_format, "\x07Press \x03[\x01" "Enter\x03]\x07 To Exit Quendrix."},
};

[[noreturn]] void end_with(message m) {
    host::print(messages[m]);
    term::pause_prompt();
    if (m == allocation_failed) term::clear_screen();
    host::end_plugin();
}

void draw_frame() {
    for (const frame_item& item : frame) {
        std::int16_t row = item.row == footer_marker ? footer_row(host::node_count()) : item.row;
        host::goto_xy(item.column, row);
        switch (item.kind) {
            case item_kind::title_text: host::print("%s", title); break;
            case item_kind::filled: host::print(item.format, static_cast<int>(item.width), item.text); break;
            case item_kind::own_format: host::print(item.format); break;
        }
    }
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
