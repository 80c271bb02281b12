// SPDX-License-Identifier: MIT
// actview's refresh loop: the sysop scan, one table row per ONLINE.PRO
// record, the wait with its key poll, and the end.
#include "host/host.h"
#include "plugins/activity/activity_file.h"
#include "plugins/viewer/cell.h"
#include "plugins/viewer/term/keyboard.h"
#include "plugins/viewer/term/multitasker.h"
#include "plugins/viewer/term/screen.h"
#include "plugins/viewer/viewer.h"

namespace viewer {

std::uint8_t sysop_flag[node_table_size];
char sysop_activity[node_table_size][status_area_size];

namespace {

// ONLINE.PRO: one 64-byte record per node, in node order; the user name in
// offsets 0 to 35, the city from offset 36 to the record's end.
constexpr std::uint16_t record_size = 64;
constexpr int name_offset = 0;
constexpr int name_field_size = 36;
constexpr int city_offset = 36;
constexpr int city_field_size = record_size - city_offset;

constexpr int status_length = status_area_size - 1;  // 22
constexpr std::int32_t longest_read = work_buffer_size;
constexpr std::int16_t first_row = 5;    // node 1's row when nothing is paged
constexpr std::int16_t status_row = 4;   // where an error message goes
constexpr std::uint8_t startup_attribute = 0x07;  // the PC's start-up colours: light gray on black

constexpr char sysop_file_base[] = "kemblaro";
constexpr char browsing_text[] = "Browsing";

// A typed byte's key code is the byte itself.
constexpr std::uint16_t leaving_keys[] = {term::key_escape, term::key_enter, 'S', 's'};

// Every path is formed in an area that fits any system directory the host
// accepts, followed by the longest name formed in it.
using path_area = char[activity::name_area_size];

char row_activity[status_area_size];
char online_record[record_size];
std::int32_t deadline = 0;
int next_page = 0;  // of a table larger than a screen: the page drawn next

// ---- reading files ----------------------------------------------------------

// Reads at most the first 100 bytes of an open file into work_buffer.
// Returns the count read, or -1 when nothing could be read: a failed read,
// or a length the host could not tell.
std::int16_t read_start_of_file(std::int16_t handle) {
    std::int32_t length = host::file_length(handle);
    if (length < 0) return -1;
    if (length > longest_read) length = longest_read;
    std::int16_t count = host::file_read(handle, work_buffer, static_cast<std::uint16_t>(length));
    if (count < 0) return -1;
    if (count > length) count = static_cast<std::int16_t>(length);
    return count;
}

// Where a text read into work_buffer ends: at the count actually read, so
// that nothing left there by an earlier, longer file is shown.
int text_end(std::int16_t count) { return count < status_length ? count : status_length; }

// ---- the sysop scan -----------------------------------------------------------

// Scans the sysop files of nodes first..last: those whose rows this cycle
// draws.
void scan_sysop_files(int first, int last) {
    for (int k = first; k <= last; ++k) {
        path_area path;
        host::format(path, "%s%s.%d", host::system_dir(), sysop_file_base, k);
        if (host::file_access(path, 0) != 0) continue;
        std::int16_t handle = host::file_open(path, host::open_shared_read);
        if (handle == -1) continue;
        std::int16_t count = read_start_of_file(handle);
        if (count != -1) {
            work_buffer[text_end(count)] = '\0';
            host::str_copy_n(sysop_activity[k], work_buffer, status_length);
            sysop_activity[k][status_length] = '\0';
        }
        // Also after a failed read: the node is in use by the sysop.
        sysop_flag[k] = 1;
        host::file_close(handle);
    }
}

// ---- rows -----------------------------------------------------------------

// The caller's activity from node k's activity file; "Browsing" when the file
// does not open or cannot be read.
void read_row_activity(int k) {
    host::str_copy(row_activity, browsing_text);
    path_area path;
    if (!activity::form_name(path, sizeof path, k)) return;
    std::int16_t handle = host::file_open(path, host::open_shared_read);
    if (handle == -1) return;
    std::int16_t count = read_start_of_file(handle);
    if (count != -1) {
        host::str_copy_n(row_activity, work_buffer, status_length);
        row_activity[text_end(count)] = '\0';
    }
    host::file_close(handle);
}

// The kinds of row: a node the sysop uses, a node waiting for a call, a
// caller's node.
enum class row_kind { sysop, waiting, user };

// What a row shows besides its node number, each text with the size of the
// area it is read within.
struct row_texts {
    row_kind kind;
    const char* name;  // the sysop text, or the caller's name
    const char* city;
    const char* status;
};

constexpr int name_area = name_field_size + 1;
constexpr int city_area = city_field_size + 1;

// Builds the cell of one column of node k's row. Returns how many colour
// codes of the sysop's own text it keeps.
int build_cell(cell& c, board_column_name name, int k, const row_texts& r) {
    const board_column& column = board_columns[name];
    switch (name) {
        case node_column:
            // A blank and the number right-aligned in the rest, in colour 1.
            c.put(' ');
            c.put(host::colour_code(1));
            c.number(k, column.width - 1);
            return 0;
        case name_column:
            switch (r.kind) {
                case row_kind::sysop: return c.sysops_text(r.name, text_area_size, column.width);
                case row_kind::waiting:
                    c.put(host::colour_code(7));
                    return c.sysops_text(r.name, text_area_size, column.width);
                case row_kind::user:
                    c.put(host::colour_code(6));
                    c.shown_text(r.name, name_area, column.width);
                    return 0;
            }
            return 0;
        case city_column:
            if (r.kind == row_kind::user) {
                c.shown_text(r.city, city_area, column.width);
            } else {
                c.blanks(column.width);
            }
            return 0;
        case status_column:
            // A waiting row's status is blanked to the screen's edge.
            if (r.kind == row_kind::waiting) {
                c.blanks(column.rule);
            } else {
                c.shown_text(r.status, status_area_size, column.width);
            }
            return 0;
        case board_column_count: break;
    }
    return 0;
}

// Each cell is the cursor to its column's start and one print, left to
// right, for every column the viewer's screen shows. A sysop row takes the
// node's colour after its number, and again after a sysop's text that
// brought colours of its own, so the rest of the row keeps the node's.
void draw_cells(int k, std::int16_t row, const row_texts& r) {
    const auto node_colour = static_cast<std::uint8_t>(k & 0xFF);
    for (int n = 0; n < board_column_count; ++n) {
        const board_column& column = board_columns[n];
        if (column.shown == shown_by::tools_only) continue;
        cell c;
        const int codes = build_cell(c, static_cast<board_column_name>(n), k, r);
        host::goto_xy(column.start, row);
        host::print("%s", c.text());
        if (r.kind != row_kind::sysop) continue;
        if (n == node_column || (n == name_column && codes > 0)) host::set_color(node_colour);
    }
}

void sysop_row(int k, std::int16_t row, const char* text) {
    draw_cells(k, row, {row_kind::sysop, text, "", sysop_activity[k]});
    sysop_activity[k][0] = '\0';
    sysop_flag[k] = 0;
}

void draw_row(int k, std::int16_t row) {
    // Each field is read only within its own bytes of the record, whether
    // or not it holds its 0 byte.
    char name[name_area];
    char city[city_area];
    host::str_copy_n(name, online_record + name_offset, name_field_size);
    name[name_field_size] = '\0';
    host::str_copy_n(city, online_record + city_offset, city_field_size);
    city[city_field_size] = '\0';

    if (host::str_length(name) == 0) {
        if (sysop_flag[k] == 1) {
            sysop_row(k, row, sysop_text);
        } else {
            draw_cells(k, row, {row_kind::waiting, waiting_text, "", ""});
        }
        return;
    }
    read_row_activity(k);
    if (sysop_flag[k] == 1) {
        sysop_row(k, row, default_sysop_text);
        return;
    }
    draw_cells(k, row, {row_kind::user, name, city, row_activity});
}

// Blanks a screen row of the table, so that nothing of another page stays.
// The blanks go out in the PC's start-up colours, light gray on black: the
// colour in force may be a sysop row's, with a background, and the columns
// between the cells that a blank row paints are never drawn again.
void blank_row(std::int16_t row) {
    host::set_color(startup_attribute);
    cell blank;
    blank.blanks(screen_width);
    host::goto_xy(1, row);
    host::print("%s", blank.text());
}

// Draws the rows of the nodes first..last (or fewer, when ONLINE.PRO holds
// fewer records), node k on row `row_of_first` + k - first. Records of
// earlier nodes are read and passed over. Returns the last node drawn, or
// first - 1 when none was.
int draw_rows(std::int16_t online, int first, int last, std::int16_t row_of_first) {
    int drawn = first - 1;
    for (int k = 1;; ++k) {
        if (host::file_read(online, online_record, record_size) != record_size) break;
        if (k >= first) {
            draw_row(k, static_cast<std::int16_t>(row_of_first + (k - first)));
            drawn = k;
        }
        if (k >= last) break;
    }
    return drawn;
}

// ---- the wait ---------------------------------------------------------------

bool is_leaving_key(std::uint16_t key) {
    for (std::uint16_t leaving : leaving_keys)
        if (key == leaving) return true;
    return false;
}

void wait_for_next_cycle() {
    // Wrapping, not overflowing, where the clock is near its limit.
    deadline = static_cast<std::int32_t>(static_cast<std::uint32_t>(host::time_now()) +
                                         static_cast<std::uint32_t>(refresh_seconds));
    do {
        term::release_time_slice();
        host::print("\x01");
        if (is_leaving_key(term::read_key())) leave_requested = 1;
    } while (leave_requested == 0 && host::time_now() <= deadline);
}

// ---- one cycle ----------------------------------------------------------------

// The nodes one cycle draws: the whole table when it fits the screen, else
// the next page of it.
struct cycle_nodes {
    int first;
    int last;
    bool paged;
};

cycle_nodes nodes_of_this_cycle(std::int16_t node_count) {
    const int last_node = node_count < last_table_node ? node_count : last_table_node;
    if (node_count <= rows_per_page) return {1, last_node, false};
    const int pages = (last_node + rows_per_page - 1) / rows_per_page;
    if (next_page >= pages) next_page = 0;
    const int first = next_page * rows_per_page + 1;
    const int last = first + rows_per_page - 1 < last_node ? first + rows_per_page - 1 : last_node;
    next_page = (next_page + 1) % pages;
    return {first, last, true};
}

// Draws this cycle's rows: the whole table, or its next page. A page past
// the records ONLINE.PRO holds (a paged board whose last nodes have no
// record) would be a screen of blank rows; the first page is drawn in its
// place, in the same cycle, so every cycle shows callers. False when
// ONLINE.PRO does not open: the message is shown and the viewer leaves.
bool draw_this_cycle() {
    const std::int16_t node_count = host::node_count();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const cycle_nodes nodes = nodes_of_this_cycle(node_count);
        // A page's rows show only what this cycle reads: nothing found for
        // one of its nodes in an earlier cycle of the page (a row ONLINE.PRO
        // ended before) is kept. Only the page's own sysop files are scanned.
        if (nodes.paged) {
            for (int k = nodes.first; k <= nodes.last; ++k) {
                sysop_flag[k] = 0;
                sysop_activity[k][0] = '\0';
            }
        }
        scan_sysop_files(nodes.first, nodes.last);

        path_area path;
        host::format(path, "%sONLINE.PRO", host::system_dir());
        std::int16_t online = host::file_open(path, host::open_shared_read);
        if (online == -1) {
            host::print("\x01" "ERROR: opening file %s\x0A", path);
            term::pause_prompt();
            leave_requested = 1;
            return false;
        }

        if (!nodes.paged) {
            // The whole table fits the screen. A node count below 1 still
            // draws node 1's row when the file holds its record.
            draw_rows(online, 1, node_count, first_row);
            host::file_close(online);
            return true;
        }
        int drawn = draw_rows(online, nodes.first, nodes.last, first_row);
        host::file_close(online);
        if (drawn < nodes.first && nodes.first > 1) {
            next_page = 0;  // past the records: the first page instead
            continue;
        }
        for (int r = first_row + (drawn - nodes.first + 1); r < first_row + rows_per_page; ++r)
            blank_row(static_cast<std::int16_t>(r));
        return true;
    }
    return true;
}

void refresh_cycle() {
    sysop_flag[1] = 0;
    host::goto_xy(1, status_row);
    if (!draw_this_cycle()) return;
    wait_for_next_cycle();
}

}  // namespace

void node_table_start() {
    for (int k = 0; k < node_table_size; ++k) {
        sysop_flag[k] = 0;
        for (char& c : sysop_activity[k]) c = '\0';
    }
    for (char& c : row_activity) c = '\0';
    deadline = 0;
    next_page = 0;
}

void refresh_loop() {
    while (leave_requested == 0) refresh_cycle();
    host::mem_free(work_buffer);
    work_buffer = nullptr;
    term::clear_screen();
    host::end_plugin();
}

}  // namespace viewer
