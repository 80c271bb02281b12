// Reading the board: the sysop files, ONLINE.PRO record by record and the
// callers' activity files, through the runtime's file services, so that a
// name is found in any case and only regular files open, as for actview.
#include "board/board.h"

#include <cstdint>
#include <utility>

#include "runtime/pc/code_page_437.h"
#include "runtime/files/files.h"
#include "runtime/settings.h"
#include "sysfiles/system_files.h"

namespace board {

namespace {

constexpr std::uint16_t open_shared_read = 0x40;
// One read of ONLINE.PRO takes at most this much: the file services count
// in 16 bits.
constexpr std::size_t largest_read = 0x7000;

// The first bytes of a per-node file as the board keeps them: at most the
// first 100 bytes are read, the text ends at its first 0 byte, and the
// first 21 characters are kept. `opened` tells whether the file opened;
// the result whether it could be read as well.
bool read_node_text(const std::string& path, bool& opened, std::string& text) {
    opened = false;
    std::int16_t handle = runtime::file_open(path.c_str(), open_shared_read);
    if (handle == -1) return false;
    opened = true;
    char area[sysfiles::activity_file::longest_read];
    std::int32_t length = runtime::file_length(handle);
    std::int16_t count = -1;
    if (length >= 0) {
        if (length > static_cast<std::int32_t>(sizeof area)) length = sizeof area;
        count = runtime::file_read(handle, area, static_cast<std::uint16_t>(length));
        if (count > length) count = static_cast<std::int16_t>(length);
    }
    runtime::file_close(handle);
    if (count < 0) return false;
    std::size_t end = 0;
    while (end < static_cast<std::size_t>(count) && end < sysfiles::activity_file::shown && area[end] != '\0') ++end;
    text = shown_text(area, end);
    return true;
}

std::string field(const char* record, std::size_t offset, std::size_t size) {
    std::size_t end = 0;
    while (end < size && record[offset + end] != '\0') ++end;
    return shown_text(record + offset, end);
}

// ONLINE.PRO's whole records, as far as `records` of them.
bool read_records(const std::string& path, int records, std::string& bytes) {
    std::int16_t handle = runtime::file_open(path.c_str(), open_shared_read);
    if (handle == -1) return false;
    const std::size_t wanted = static_cast<std::size_t>(records) * sysfiles::online_pro::record_size;
    bytes.assign(wanted, '\0');
    std::size_t have = 0;
    while (have < wanted) {
        std::size_t chunk = wanted - have;
        if (chunk > largest_read) chunk = largest_read;
        std::int16_t n = runtime::file_read(handle, bytes.data() + have, static_cast<std::uint16_t>(chunk));
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    runtime::file_close(handle);
    bytes.resize(have - have % sysfiles::online_pro::record_size);
    return true;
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

bool read_system(system& out, std::string& error) {
    runtime::settings s;
    if (!runtime::read_system_settings(s, error)) return false;
    out.dir = s.system_dir;
    out.node_count = s.node_count;
    return true;
}

bool read_board(const system& where, snapshot& out, std::string& error) {
    namespace layout = sysfiles::online_pro;
    const int last = where.node_count < sysfiles::max_node_count ? where.node_count : sysfiles::max_node_count;
    const std::string online = where.dir + layout::file_name;
    std::string records;
    if (!read_records(online, last, records)) {
        error = "cannot open " + runtime::shown(online.c_str());
        return false;
    }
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
        read_node_text(where.dir + sysfiles::node_file_name(sysfiles::sysop_file::base_name, k), sysop,
                       sysop_activity);
        std::string name = field(record, layout::name_offset, layout::name_field);
        if (sysop) {
            row.state = node_state::sysop;
            row.activity = sysop_activity;
        } else if (!name.empty()) {
            row.state = node_state::caller;
            row.name = name;
            row.city = field(record, layout::city_offset, layout::city_field);
            bool opened = false;
            if (!read_node_text(where.dir + sysfiles::node_file_name(sysfiles::activity_file::base_name, k), opened,
                                row.activity))
                row.activity = "Browsing";
        }
        out.rows.push_back(std::move(row));
    }
    return true;
}

}  // namespace board
