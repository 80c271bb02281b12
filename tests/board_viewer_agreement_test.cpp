// SPDX-License-Identifier: MIT
// The board as the tools read it against what the real actview shows on a
// terminal emulator (libvterm), for random system directories: hostile and
// code page 437 bytes, fields without their 0 byte, short and long files,
// sysop files, case-folded names, short ONLINE.PRO files and paged boards.
// The two readings are written apart (the plug-in through the host
// binding); this holds them together.
#include <gtest/gtest.h>

#include <vterm.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "pc/attribute.h"
#include "runtime/pc/code_page_437.h"
#include "tests/board_layout.h"
#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

// An 80x25 terminal fed what actview sends.
class terminal {
public:
    terminal() : vt_(vterm_new(25, 80)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~terminal() { vterm_free(vt_); }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    VTermScreenCell cell(int column, int row) const {  // from 1
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &c);
        return c;
    }
    // Columns first..last of a row as UTF-8, trailing blanks cut.
    std::string text(int row, int first = 1, int last = 80) const {
        std::string line;
        for (int column = first; column <= last; ++column) {
            char32_t c = cell(column, row).chars[0];
            runtime::append_utf8(line, c == 0 ? U' ' : c);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line;
    }

private:
    VTerm* vt_;
    VTermScreen* screen_;
};

// ---- random system directories ----------------------------------------------------

struct generator {
    std::mt19937 random;

    explicit generator(unsigned seed) : random(seed) {}

    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
    bool chance(int percent) { return number(1, 100) <= percent; }

    // Bytes a caller or a file may hold: mostly letters, and now and then
    // control bytes, code page 437's upper half and 0 bytes.
    std::string bytes(std::size_t length) {
        static const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .,-'";
        std::string out;
        for (std::size_t i = 0; i < length; ++i) {
            int kind = number(1, 100);
            if (kind <= 75) out += plain[static_cast<std::size_t>(number(0, static_cast<int>(plain.size()) - 1))];
            else if (kind <= 85) out += static_cast<char>(number(0x80, 0xFF));
            else if (kind <= 95) out += static_cast<char>(chance(80) ? number(0x01, 0x1F) : 0x7F);
            else out += '\0';
        }
        return out;
    }
    std::string text(std::size_t longest) { return bytes(static_cast<std::size_t>(number(0, static_cast<int>(longest)))); }
    std::string field(std::size_t size) {
        std::string f = chance(15) ? bytes(size) : text(size);  // now and then without its 0 byte
        f.resize(size, '\0');
        return f;
    }
    std::string name_of(const std::string& base, int node) {
        std::string name = base + "." + std::to_string(node);
        if (chance(20))
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }

    // Writes a system of `nodes` nodes into `dir`.
    void system(const temp_dir& dir, int nodes) {
        std::string online;
        int records = std::max(1, nodes + number(-2, 1));
        for (int k = 1; k <= records; ++k) {
            std::string name = chance(25) ? std::string(online_pro::name_field, '\0') : field(online_pro::name_field);
            if (name[0] == '\0' && chance(50)) name[0] = 'X';  // mostly callers
            online += name + field(online_pro::city_field);
            if (chance(70)) dir.write(name_of("QUENDRIX", k), text(40));
            if (chance(15)) dir.write(name_of("kemblaro", k), text(40));
        }
        if (chance(30)) online += bytes(static_cast<std::size_t>(number(1, 63)));  // a partial record
        dir.write(chance(20) ? "online.pro" : "ONLINE.PRO", online);
    }
};

// ---- what each side gives ----------------------------------------------------------

struct shown_row {
    std::string text;      // the row's 80 columns, trailing blanks cut
    std::string colour;    // of the first cell of the name column
};

// A PC attribute as the terminal shows it: the ANSI colour and brightness.
std::string colour_of_attribute(int attribute) {
    int pc = attribute & 7;
    int ansi = ((pc & 1) << 2) | (pc & 2) | ((pc & 4) >> 2);
    return std::to_string(ansi) + ((attribute & 8) ? " bright" : "");
}

std::string colour_of_cell(const VTermScreenCell& c) {
    if (!VTERM_COLOR_IS_INDEXED(&c.fg)) return "not indexed";
    return std::to_string(c.fg.indexed.idx % 8) + ((c.attrs.bold || c.fg.indexed.idx >= 8) ? " bright" : "");
}

shown_row expected_row(const board::node_row& row) {
    std::string number = std::to_string(row.node);
    std::string name = row.state == board::node_state::caller  ? row.name
                       : row.state == board::node_state::sysop ? board::sysop_text
                                                                : board::waiting_text;
    namespace L = board_layout;
    const auto gap = [](const L::column& before, const L::column& after) { return std::string(L::gap(before, after), ' '); };
    std::string line = std::string(L::node.width - number.size(), ' ') + number + gap(L::node, L::name) +
                       board::fitted(name, L::name.width) + gap(L::name, L::city) + board::fitted(row.city, L::city.width) +
                       gap(L::city, L::status) + board::fitted(row.activity, L::status.width);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::string colour = row.state == board::node_state::caller  ? colour_of_attribute(0x0E)   // yellow
                         : row.state == board::node_state::sysop
                             ? colour_of_attribute(pc::readable_attribute(static_cast<std::uint8_t>(row.node & 0xFF)))
                                                                  : colour_of_attribute(0x07);  // light gray
    return {line, colour};
}

// Runs actview on a pseudo-terminal against the directory and gathers each
// node's row as the terminal shows it, page by page, until `wanted` nodes
// were seen or the time is up.
std::map<int, shown_row> rows_on_screen(const temp_dir& dir, int nodes, std::size_t wanted) {
    runtime_test::pty_session viewer(runtime_test::program("actview"), {"1"},
                                     {{"QUENDRIX_SYSTEM_DIR", dir.path},
                                      {"QUENDRIX_NODES", std::to_string(nodes)},
                                      {"QUENDRIX_NODE", "32000"},  // its own activity lands outside the board
                                      {"QUENDRIX_MULTITASKER", "none"},
                                      {"QUENDRIX_OUTPUT", "full"}});
    terminal screen;
    std::map<int, shown_row> seen;
    // A row counts once two looks in a row found it the same, so that a
    // drawing caught half done on a loaded machine is not taken.
    std::map<int, int> steady_looks;
    auto settled = [&] {
        std::size_t n = 0;
        for (const auto& [node, looks] : steady_looks) n += looks >= 2 ? 1 : 0;
        return n;
    };
    std::size_t fed = 0;
    const int pages = (nodes + 18) / 19;
    auto start = runtime_test::steady::now();
    while (settled() < wanted && runtime_test::milliseconds_since(start) < 8000 + pages * 3000) {
        // A drawing is complete once the line has been quiet for a moment.
        std::size_t before = viewer.output.size();
        viewer.read_until(std::string(1, '\0'), 300);
        if (viewer.output.size() != before) continue;
        screen.feed(viewer.output.substr(fed));
        fed = viewer.output.size();
        for (int row = 5; row <= 23 && row <= nodes + 4; ++row) {
            std::string number = screen.text(row, 1, 4);
            std::size_t digits = number.find_first_not_of(' ');
            if (digits == std::string::npos) continue;
            const int node = std::stoi(number.substr(digits));
            shown_row now = {screen.text(row), colour_of_cell(screen.cell(7, row))};
            auto earlier = seen.find(node);
            bool same = earlier != seen.end() && earlier->second.text == now.text && earlier->second.colour == now.colour;
            steady_looks[node] = same ? steady_looks[node] + 1 : 1;
            seen[node] = now;
        }
    }
    viewer.send("\r");
    EXPECT_TRUE(viewer.wait_end());
    return seen;
}

class BoardAgreesWithTheViewer : public ::testing::TestWithParam<unsigned> {};

TEST_P(BoardAgreesWithTheViewer, OnRandomSystemDirectories) {
    const unsigned seed = GetParam();
    generator g(seed);
    // Every third directory is a paged board (more than 19 nodes).
    const int nodes = seed % 3 == 2 ? g.number(20, 45) : g.number(1, 19);
    temp_dir dir;
    g.system(dir, nodes);

    board::snapshot expected;
    std::string error;
    ASSERT_TRUE(board::read_board({dir.path + "/", nodes}, expected, error)) << error;
    std::map<int, shown_row> seen = rows_on_screen(dir, nodes, expected.rows.size());

    std::set<int> expected_nodes;
    for (const auto& row : expected.rows) {
        expected_nodes.insert(row.node);
        shown_row want = expected_row(row);
        auto found = seen.find(row.node);
        ASSERT_NE(found, seen.end()) << "seed " << seed << ": node " << row.node << " never shown";
        EXPECT_EQ(found->second.text, want.text) << "seed " << seed << ", node " << row.node;
        EXPECT_EQ(found->second.colour, want.colour)
            << "seed " << seed << ", node " << row.node << " (" << board::state_name(row.state) << ")";
    }
    for (const auto& [node, row] : seen)
        EXPECT_TRUE(expected_nodes.count(node)) << "seed " << seed << ": node " << node << " shown, not read: " << row.text;
}

INSTANTIATE_TEST_SUITE_P(Seeds, BoardAgreesWithTheViewer, ::testing::Range(1u, 10u));

}  // namespace
