// SPDX-License-Identifier: MIT
// Reading the board: ONLINE.PRO, the sysop files and the callers' activity
// files, each opened beneath the system directory only (beneath.h), found
// in any case and opened only when regular, as actview finds them.
#include "board/board.h"

#include <cstdint>
#include <utility>

#include "board/beneath.h"
#include "runtime/files/file_names.h"
#include "runtime/files/files.h"
#include "runtime/pc/code_page_437.h"
#include "runtime/settings.h"
#include "sysfiles/system_files.h"

namespace board {

namespace {

// The first bytes of a per-node file as the board keeps them: at most the
// first 100 bytes are read, the text ends at its first 0 byte, and the
// first 21 characters are kept. `opened` tells whether the file opened;
// the result whether it could be read as well.
bool read_node_text(const directory& dir, const std::string& name, bool& opened, std::string& text,
                    std::vector<linked_file>* linked) {
    opened = false;
    board::opened file = dir.open(name);
    if (file.fd < 0) return false;
    opened = true;
    if (linked != nullptr && file.linked) linked->push_back({file.name, file.status});
    std::string area;
    if (!directory::read_and_close(file.fd, area, sysfiles::activity_file::longest_read)) return false;
    std::size_t end = 0;
    while (end < area.size() && end < sysfiles::activity_file::shown && area[end] != '\0') ++end;
    text = shown_text(area.data(), end);
    return true;
}

std::string field(const char* record, std::size_t offset, std::size_t size) {
    std::size_t end = 0;
    while (end < size && record[offset + end] != '\0') ++end;
    return shown_text(record + offset, end);
}

}  // namespace

const char* state_name(node_state state) {
    switch (state) {
        case node_state::caller: return "caller";
        case node_state::sysop: return "sysop";
        case node_state::waiting: return "waiting";
    }
    return "waiting";
}

std::string shown_text(const char* bytes, std::size_t count) {
    std::string text;
    text.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (byte < 0x20 || byte == 0x7F) text += '.';
        else if (byte < 0x80) text += static_cast<char>(byte);
        else runtime::append_utf8(text, runtime::cp437_character(byte));
    }
    return text;
}

std::string fitted(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t characters = 0;
    for (char c : text) {
        bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (starts_character && characters == width) break;
        if (starts_character) ++characters;
        out += c;
    }
    out.append(width - characters, ' ');
    return out;
}

bool read_system(system& out, std::string& error, std::string* config_error) {
    runtime::settings s;
    if (!runtime::read_system_settings(s, error, config_error)) return false;
    out.dir = s.system_dir;
    out.node_count = s.node_count;
    return true;
}

bool read_board(const system& where, snapshot& out, std::string& error, std::vector<linked_file>* linked) {
    namespace layout = sysfiles::online_pro;
    const int last = where.node_count < sysfiles::max_node_count ? where.node_count : sysfiles::max_node_count;
    const std::string online = where.dir + layout::file_name;
    if (linked != nullptr) linked->clear();
    directory dir(where.dir);
    board::opened file = dir.open(layout::file_name);
    if (file.fd < 0) {
        error = file.outside ? runtime::shown(online.c_str()) + " leads outside the system directory: it is not read"
                             : "cannot open " + runtime::shown(online.c_str());
        return false;
    }
    if (linked != nullptr && file.linked) linked->push_back({file.name, file.status});
    std::string records;
    directory::read_and_close(file.fd, records, static_cast<std::size_t>(last) * layout::record_size);
    records.resize(records.size() - records.size() % layout::record_size);
    out.node_count = where.node_count;
    out.rows.clear();
    const int nodes = static_cast<int>(records.size() / layout::record_size);
    out.rows.reserve(static_cast<std::size_t>(nodes));
    for (int k = 1; k <= nodes; ++k) {
        const char* record = records.data() + static_cast<std::size_t>(k - 1) * layout::record_size;
        node_row row;
        row.node = k;
        // A sysop file that opens marks the node as in use by the sysop, also
        // when it cannot be read (then with no activity); the caller's own
        // texts are not shown then.
        bool sysop = false;
        std::string sysop_activity;
        const std::string sysop_name = sysfiles::node_file_name(sysfiles::sysop_file::base_name, k);
        read_node_text(dir, sysop_name, sysop, sysop_activity, linked);
        std::string name = field(record, layout::name_offset, layout::name_field);
        if (sysop) {
            row.state = node_state::sysop;
            row.activity = sysop_activity;
        } else if (!name.empty()) {
            row.state = node_state::caller;
            row.name = name;
            row.city = field(record, layout::city_offset, layout::city_field);
            bool opened = false;
            if (!read_node_text(dir, sysfiles::node_file_name(sysfiles::activity_file::base_name, k), opened,
                                row.activity, linked))
                row.activity = "Browsing";
        }
        out.rows.push_back(std::move(row));
    }
    return true;
}

}  // namespace board
