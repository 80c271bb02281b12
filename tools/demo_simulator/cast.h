// SPDX-License-Identifier: MIT
// The demo system's cast: fictional callers, the menu entries they choose
// and what the sysop does when he takes a node. Everything here is invented.
#pragma once

#include <cstddef>
#include <iterator>

#include "sysfiles/system_files.h"

namespace demo {

// The fields of an ONLINE.PRO record the simulator writes.
using sysfiles::online_pro::city_field;
using sysfiles::online_pro::city_offset;
using sysfiles::online_pro::name_field;
using sysfiles::online_pro::record_size;
// The board shows at most this much of a city.
inline constexpr std::size_t city_shown = 15;

struct caller {
    const char* name;
    const char* city;
};

// A menu entry of the demo board. Entries without a menu number run actset
// with the activity; the others run actrun with the activity, the host menu
// function and its three data words.
struct menu_entry {
    const char* activity;
    const char* menu_number;  // nullptr: actset
    const char* data[3];
};

// The demo's own caller, on the viewer's node 1.
inline constexpr caller demo_caller = {"Sysop Demo", "Local Console"};

inline constexpr caller callers[] = {
    {"Aurelia Quist", "Quillhaven"},     {"Bram Hollowell", "Marrowdale"},
    {"Cass Penderby", "Thistle Bay"},    {"Dorrit Vane", "Emberfield"},
    {"Edda Marchbank", "Coldwater"},     {"Fenn Oakhurst", "Saltmarsh End"},
    {"Galen Trewe", "Brindle Cross"},    {"Hester Umber", "Lanternby"},
    {"Ivo Sandquist", "Wrenfold"},       {"Juno Calloway", "Glimmerford"},
    {"Kit Merriwether", "Tallow Point"}, {"Lorna Feldspar", "Fernwick Hollow"},
    {"Milo Atterbury", "Starling Quay"}, {"Nell Brackwater", "Cinderholm"},
    {"Otto Fairweather", "Pebblemoor"},  {"Pim Rookwood", "Juniper Flats"},
    {"Quentin Dray", "Owlscar"},         {"Rosa Kettleby", "Driftwood Bay"},
    {"Silas Grimmond", "Ironvale"},      {"Tamsin Welk", "Hollin Reach"},
};

// Activities are single words: the host splits a menu entry's parameter
// text at blanks, so that is what a real board's entries hand over.
inline constexpr menu_entry menu_entries[] = {
    {"Reading", nullptr, {}},
    {"Writing", nullptr, {}},
    {"Chatting", nullptr, {}},
    {"Voting", nullptr, {}},
    {"Bulletins", nullptr, {}},
    {"Downloading", "5", {"FILES", "NEW", "ALL"}},
    {"Uploading", "5", {"UPLOAD", "FILES", "1"}},
    {"Playing", "5", {"DOORS", "MAZE", "2"}},
    {"Searching", "5", {"FILES", "FIND", "ANY"}},
};

inline constexpr const char* sysop_texts[] = {
    "Maintenance", "Reindexing Files", "Packing Messages", "Editing Menus", "Checking Logs", "Backing Up",
};

namespace cast_check {

constexpr std::size_t length(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

constexpr bool fits(const caller& c) {
    return length(c.name) > 0 && length(c.name) < name_field && length(c.city) <= city_shown &&
           length(c.city) < city_field;
}

constexpr bool all_fit() {
    for (const caller& c : callers)
        if (!fits(c)) return false;
    return fits(demo_caller);
}

static_assert(all_fit(), "every name and city fits its ONLINE.PRO field");
// More callers than simulated nodes: one logging on always finds somebody
// who is not online yet.
static_assert(std::size(callers) > 8);

}  // namespace cast_check

}  // namespace demo
