// SPDX-License-Identifier: MIT
// The board as the tools outside the door read it: for every node the board
// draws, its number, its state and its texts, read from a system directory
// by the same rules as actview's refresh cycle. The plug-in keeps its own
// path through the host binding; a test holds the two readings together.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "plugins/viewer/viewer.h"

namespace board {

// The version of the system these tools belong to.
inline constexpr char version[] = "2.11";

// What the board shows for a node in use by the sysop and for a free node.
inline constexpr char sysop_text[] = "Currently In Use By The SysOp";
inline constexpr char waiting_text[] = "Waiting For A Call";

// The board's columns, laid out by actview's own table: where each starts
// on the 80-column screen (from 1), how many characters its text shows,
// how far its rule (and a waiting row's blank) reaches, and its heading;
// with what the tools add: the member of a node's JSON form its text comes
// from, whether it is right-aligned, and the colour code it has of its own
// (0: the row's colour).
struct column {
    int start;
    int width;
    int rule;
    const char* heading;
    const char* field;
    bool right_aligned;
    int colour;
};

namespace detail {
constexpr column laid_out(viewer::board_column_name name, const char* field, bool right_aligned, int colour) {
    const viewer::board_column& c = viewer::board_columns[name];
    return {c.start, c.width, c.rule, c.heading, field, right_aligned, colour};
}
}  // namespace detail

inline constexpr column columns[] = {
    detail::laid_out(viewer::node_column, "node", true, 1),
    detail::laid_out(viewer::name_column, "name", false, 0),
    detail::laid_out(viewer::city_column, "city", false, 0),
    detail::laid_out(viewer::status_column, "activity", false, 0),
};
inline constexpr std::size_t column_count = sizeof columns / sizeof columns[0];
static_assert(column_count == sizeof viewer::board_columns / sizeof viewer::board_columns[0],
              "the board shows every column of actview's table");
// The columns the rows' rules name.
inline constexpr const column& node_column = columns[viewer::node_column];
inline constexpr const column& name_column = columns[viewer::name_column];
inline constexpr const column& city_column = columns[viewer::city_column];
inline constexpr const column& status_column = columns[viewer::status_column];

// caller: a name in the node's record and no sysop file; sysop: a sysop
// file is present; waiting: no name and no sysop file.
enum class node_state { caller, sysop, waiting };
const char* state_name(node_state state);

// One node. The texts are UTF-8, turned from code page 437, with every
// control byte shown as '.': the name and city as their fields hold them
// (empty for sysop and waiting rows), the activity as the board keeps it
// (its first 21 characters; "Browsing" for a caller without an activity
// file; the sysop's for a sysop row; empty for a waiting row).
struct node_row {
    int node = 0;
    node_state state = node_state::waiting;
    std::string name;
    std::string city;
    std::string activity;

    bool operator==(const node_row&) const = default;
};

// Nodes 1 to the node count, as far as ONLINE.PRO has whole records.
struct snapshot {
    int node_count = 0;
    std::vector<node_row> rows;

    bool operator==(const snapshot&) const = default;
};

// Where the board is: the system directory (ending with '/') and the node
// count, from the same settings as the plug-ins.
struct system {
    std::string dir;
    int node_count = 1;
};

// Reads QUENDRIX_SYSTEM_DIR, QUENDRIX_NODES and CONFIG.PRO. On an unusable
// value returns false with one line (no line end) in `error`; the tools
// then exit with status 2, as the plug-ins do.
// With `config_error`, an unusable CONFIG.PRO is not one of them (see
// runtime::read_system_settings).
bool read_system(system& out, std::string& error, std::string* config_error = nullptr);

// A file of the board that is a link (a symbolic link inside the directory,
// or a file with more names than one): a change made through its other
// name touches nothing in the directory, so a watcher looks at its status.
struct linked_file {
    std::string name;  // in the directory
    struct stat status{};
};

// Reads the board once. False when ONLINE.PRO does not open, with one line
// in `error`. Reads only: nothing in the directory is written. Every file
// is opened beneath the directory only: one that leads out of it is not
// read (ONLINE.PRO: an error; a node's file: as if it did not open).
// `linked`, when given, gets the board's files that are links.
bool read_board(const system& where, snapshot& out, std::string& error, std::vector<linked_file>* linked = nullptr);

// Code page 437 bytes as UTF-8, each control byte (below 0x20, and 0x7F)
// shown as '.'.
std::string shown_text(const char* bytes, std::size_t count);

// A UTF-8 text cut to `width` characters and filled with blanks to it.
std::string fitted(const std::string& text, std::size_t width);

}  // namespace board
