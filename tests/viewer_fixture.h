// SPDX-License-Identifier: MIT
// A small fixture for running actview through the test host: ONLINE.PRO
// records, the expected bytes of the frame's messages and of table rows,
// refresh cycles driven by the scripted clock and keys.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/entries.h"
#include "testhost/test_host.h"
#include "tests/board_layout.h"
#include "tests/online_pro.h"

namespace viewer_fixture {

// The running test binary is stamped, so it passes the viewer's check of
// its own program file.
inline const std::string own_program = "/proc/self/exe";

inline const std::string pause_prompt = "\x07Press \x03[Enter]\x07 to continue.\x09";
inline const std::string clear_screen = "\x0C";
inline const std::string counter_missing = "\x0C\x0A\x01sorry needs a counter for wait sequence\x0A";
inline const std::string counter_range = "\x0C\x0A\x01sorry counter must be between 1 and 10 sec.\x0A";
inline const std::string allocation = std::string("\x01") + "ERROR: allocation\x0A";

inline std::string bars(std::size_t n) { return std::string(n, '\xC4'); }
inline std::string blanks(std::size_t n) { return std::string(n, ' '); }
// A text left-aligned in `width` columns, cut or filled with blanks.
inline std::string cell_text(const std::string& text, std::size_t width) {
    std::string cut = text.substr(0, width);
    return cut + blanks(width - cut.size());
}
inline std::string at(int column, int row) {
    return "<" + std::to_string(column) + "," + std::to_string(row) + ">";
}

// One ONLINE.PRO record: the name from offset 0, the city from offset 36,
// 0 bytes elsewhere.
using online_pro::empty_records;
using online_pro::record;

// The cells of node k's row, on row `row` (k + 4 unless paged), in the
// board's columns.
inline std::string node_cell(int k, int row) {
    char number[8];
    std::snprintf(number, sizeof number, "%*d", static_cast<int>(board_layout::node.width) - 1, k);
    return at(board_layout::node.start, row) + " \x01" + number;
}
inline std::string user_row(int k, const std::string& name, const std::string& city, const std::string& status,
                            int row = 0) {
    if (row == 0) row = k + 4;
    return node_cell(k, row) + at(board_layout::name.start, row) + "\x06" + cell_text(name, board_layout::name.width) +
           at(board_layout::city.start, row) + cell_text(city, board_layout::city.width) +
           at(board_layout::status.start, row) + cell_text(status, board_layout::status.width);
}
inline std::string waiting_row(int k, const std::string& text = "Waiting For A Call", int row = 0) {
    using namespace board_layout;
    if (row == 0) row = k + 4;
    return node_cell(k, row) + at(name.start, row) + "\x07" + cell_text(text, name.width) + at(city.start, row) +
           blanks(city.width) + at(status.start, row) + blanks(status.rule);
}
inline std::string sysop_row(int k, const std::string& text, const std::string& status, int row = 0) {
    using namespace board_layout;
    if (row == 0) row = k + 4;
    return node_cell(k, row) + "<color " + std::to_string(k & 0xFF) + ">" + at(name.start, row) +
           cell_text(text, name.width) + at(city.start, row) + blanks(city.width) + at(board_layout::status.start, row) +
           cell_text(status, board_layout::status.width);
}

// The frame, byte for byte, as the stream shows it: the headings, each
// filled to its column's width, and the rules to their ends.
inline std::string frame(int footer_row) {
    using namespace board_layout;
    std::string headings, rules;
    for (const column& c : all) {
        const bool first = &c == &all[0];
        headings += at(c.start, 3) + (first ? "\x07" : "") + cell_text(c.heading, c.width);
        rules += at(c.start, 4) + (first ? "\x04" : "") + bars(c.rule);
    }
    return at(1, 1) + "\x01J\x07" "e\x04X\x03   QUENDRIX v\x07" "2.11 \x01" + at(1, 2) + "\x04" + bars(80) + headings +
           "\x0A" + rules + at(name.start, footer_row) + "\x07Press \x03[\x01" "Enter\x03]\x07 To Exit Quendrix.";
}

// Runs actview and drives its refresh cycles: the clock moves one second
// at every time_now, `before_cycle(n)` runs as cycle n begins (n from 1),
// `watch` sees every call, and `leave_with` (Enter) is typed during the wait
// of cycle `cycles`.
struct viewer_run {
    testhost::test_host t;
    int cycles = 1;
    std::string leave_with = "\r";
    std::function<void(int cycle)> before_cycle;
    std::function<void(const testhost::call&)> watch;
    int cycle = 0;  // the cycle running now; 0 during start-up

    // The viewer runs on node 50, whose own activity file shows in no table
    // row unless a test puts a caller there.
    static constexpr std::int16_t own_node = 50;

    viewer_run() {
        t.node_number = own_node;
        t.node_count = 4;
        t.time_now_answer = [this] { return t.clock++; };
    }

    bool run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), own_program);
        int frame_rule_seen = 0;
        bool typed = false;
        t.on_call = [&, this](const testhost::call& c) {
            if (c.service == host::service_goto_xy && c.numbers[0] == 1 && c.numbers[1] == 4) {
                if (frame_rule_seen++ == 0) return;  // the frame's own rule
                ++cycle;
                if (before_cycle) before_cycle(cycle);
            }
            if (c.service == host::service_print && c.format == "\x01" && cycle >= cycles && !typed) {
                t.type(leave_with);
                typed = true;
            }
            if (watch) watch(c);
        };
        bool ended = t.run(viewer::actview, arguments);
        t.on_call = nullptr;
        return ended;
    }

    // The first index of each cycle's calls: cycle n starts at starts()[n-1].
    std::vector<std::size_t> starts() const {
        std::vector<std::size_t> found;
        int rules = 0;
        for (std::size_t i = 0; i < t.calls.size(); ++i) {
            const auto& c = t.calls[i];
            if (c.service == host::service_goto_xy && c.numbers[0] == 1 && c.numbers[1] == 4 && rules++ > 0)
                found.push_back(i);
        }
        return found;
    }

    // What cycle n sent to the caller, from its rows to its wait: its opening
    // cursor move and the colour codes of its wait left out.
    std::string rows_of(int n) const {
        auto s = starts();
        if (n < 1 || static_cast<std::size_t>(n) > s.size()) return "<no such cycle>";
        std::size_t end = static_cast<std::size_t>(n) < s.size() ? s[static_cast<std::size_t>(n)] : t.calls.size();
        std::string out;
        for (std::size_t i = s[static_cast<std::size_t>(n - 1)] + 1; i < end; ++i) {
            const auto& c = t.calls[i];
            if (c.service == host::service_mem_free) break;  // the end
            if (c.service == host::service_print && c.format != "\x01") out += c.text;
            if (c.service == host::service_goto_xy)
                out += at(static_cast<int>(c.numbers[0]), static_cast<int>(c.numbers[1]));
            if (c.service == host::service_set_color) out += "<color " + std::to_string(c.numbers[0]) + ">";
        }
        return out;
    }
};

}  // namespace viewer_fixture
