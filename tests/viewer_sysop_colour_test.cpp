// SPDX-License-Identifier: MIT
// A sysop row is drawn in its node number's attribute, on the terminal and
// on the web page; where that attribute's text would be the colour of its
// background (node 17: blue on blue) the text is drawn bright instead, and
// every other node keeps its attribute.
#include <gtest/gtest.h>

#include <string>

#include "tests/online_pro.h"
#include "tests/runtime_output_screen.h"
#include "tests/runtime_process.h"
#include "tests/web_process.h"

namespace {

using runtime_test::temp_dir;

struct colour_case {
    int node;
    const char* sent;     // the attribute's escape sequence on the terminal
    const char* classes;  // of the row's cells on the page
};

const colour_case cases[] = {
    {3, "\x1b[0;36;40m", "f3 b0"},      // cyan on black, as it is
    {17, "\x1b[0;1;34;44m", "f9 b1"},   // blue on blue: its text bright
    {18, "\x1b[0;32;44m", "f2 b1"},     // green on blue, as it is
    {19, "\x1b[0;36;44m", "f3 b1"},     // cyan on blue, as it is
};

void sysop_board(const temp_dir& dir) {
    dir.write("ONLINE.PRO", online_pro::empty_records(19));
    for (const colour_case& c : cases) dir.write("kemblaro." + std::to_string(c.node), "Backups");
}

TEST(ViewerSysopColour, OnTheTerminalOnlyTheUnreadableAttributeChanges) {
    temp_dir dir;
    sysop_board(dir);
    runtime_test::pty_session viewer(runtime_test::program("actview"), {"1"},
                                     {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODES", "19"},
                                      {"QUENDRIX_NODE", "1"}, {"QUENDRIX_MULTITASKER", "none"},
                                      {"QUENDRIX_OUTPUT", "full"}});
    ASSERT_TRUE(viewer.read_until("\x1b[23;1H"));  // node 19's row: the whole table is out
    ASSERT_TRUE(viewer.read_until("Backups", 2000));
    viewer.send("\r");
    ASSERT_TRUE(viewer.wait_end());
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.node);
        const std::string row = "\x1b[" + std::to_string(c.node + 4) + ";1H";
        const std::size_t at = viewer.output.find(row);
        ASSERT_NE(at, std::string::npos);
        const std::size_t next = viewer.output.find("\x1b[" + std::to_string(c.node + 5) + ";1H", at);
        EXPECT_NE(viewer.output.substr(at, next - at).find(c.sent), std::string::npos)
            << viewer.output.substr(at, next - at);
    }
    EXPECT_EQ(viewer.output.find("\x1b[0;34;44m"), std::string::npos) << "no text in the colour of its background";
}

TEST(ViewerSysopColour, OnThePageTheSameRuleHolds) {
    temp_dir dir;
    sysop_board(dir);
    dir.write("CONFIG.PRO", [] {
        std::string c(0x200, '\0');
        c[0x1BC] = 19;
        return c;
    }());
    web_test::web_server server(dir.path);
    ASSERT_TRUE(server.listening()) << server.first_line;
    const std::string page = web_test::client(server.port).get("/").body();
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.node);
        const std::size_t at = page.find("data-node=\"" + std::to_string(c.node) + "\"");
        ASSERT_NE(at, std::string::npos) << page;
        const std::size_t end = page.find("</div>", at);
        EXPECT_NE(page.substr(at, end - at).find(std::string("class=\"") + c.classes + "\""), std::string::npos)
            << page.substr(at, end - at);
    }
}

// A paged board whose page ends in a sysop row of a node with a background
// colour (node 45 free with kemblaro.45 on 45 nodes; node 17 on 20 nodes
// with 17 records): the blank rows after it and the columns between the
// cells come out in the PC's start-up colours, cycle after cycle. Over
// several cycles of the real viewer on a terminal emulator (8 seconds at a
// refresh of 1 second), every cell with
// a background lies inside a cell of the sysop row.
struct paged_colour_case {
    const char* what;
    int nodes;
    int records;
    int sysop_node;  // its record empty, its sysop file there
    int sysop_row;   // its row on its page
    int pages_seen;  // how many times row 5 shows another page in 8 seconds, at least
    const char* output;
};

class ViewerPagedColours : public ::testing::TestWithParam<paged_colour_case> {};

TEST_P(ViewerPagedColours, BlankRowsAndGapsStayBlackCellByCell) {
    const paged_colour_case& c = GetParam();
    temp_dir dir;
    dir.write("ONLINE.PRO", online_pro::empty_records(c.records));
    dir.write("kemblaro." + std::to_string(c.sysop_node), "Backups");
    runtime_test::pty_session viewer(runtime_test::program("actview"), {"1"},
                                     {{"QUENDRIX_SYSTEM_DIR", dir.path},
                                      {"QUENDRIX_NODES", std::to_string(c.nodes)},
                                      {"QUENDRIX_NODE", "1"},
                                      {"QUENDRIX_MULTITASKER", "none"},
                                      {"QUENDRIX_OUTPUT", c.output}});
    output_test::emulated_screen screen;
    std::size_t fed = 0;
    // Which node row 5 shows: a new value is a new page.
    std::string first_node_shown;
    int page_changes = 0;
    bool sysop_row_seen = false;
    const auto start = runtime_test::steady::now();
    while (runtime_test::milliseconds_since(start) < 8000) {
        viewer.read_until(std::string(1, '\0'), 200);
        screen.feed(viewer.output.substr(fed));
        fed = viewer.output.size();
        const std::string node = screen.character_row(4).substr(1, 3);
        if (node != first_node_shown) {
            if (!first_node_shown.empty()) ++page_changes;
            first_node_shown = node;
        }
        // The multitasker's pop-up on the operator's console comes first,
        // and goes with the screen under it put back.
        bool popup = false;
        for (int row = 0; row < 25 && !popup; ++row)
            for (int column = 0; column < 80 && !popup; ++column)
                popup = screen.cell(column, row).rfind("U+2554", 0) == 0;
        if (popup) continue;
        for (int row = 0; row < 25; ++row)
            for (int column = 0; column < 80; ++column) {
                const std::string cell = screen.cell(column, row);
                if (cell.find("bg 0") != std::string::npos || cell.find("bg default") != std::string::npos) continue;
                const int col = column + 1;
                const bool in_sysop_cell = row + 1 == c.sysop_row && ((col >= 7 && col <= 39) ||
                                                                       (col >= 42 && col <= 56) ||
                                                                       (col >= 59 && col <= 79));
                if (in_sysop_cell) {
                    sysop_row_seen = true;
                    continue;
                }
                ADD_FAILURE() << c.what << ": column " << col << " row " << row + 1 << ": " << cell << " after "
                              << page_changes << " page changes";
                return;
            }
    }
    EXPECT_GE(page_changes, c.pages_seen) << c.what;
    EXPECT_TRUE(sysop_row_seen) << c.what;
    viewer.send("\r");
    EXPECT_TRUE(viewer.wait_end());
}

INSTANTIATE_TEST_SUITE_P(, ViewerPagedColours,
                         ::testing::Values(paged_colour_case{"n45_full", 45, 45, 45, 11, 3, "full"},
                                           paged_colour_case{"n45_changes", 45, 45, 45, 11, 3, "changes"},
                                           paged_colour_case{"n20_full", 20, 17, 17, 21, 0, "full"},
                                           paged_colour_case{"n20_changes", 20, 17, 17, 21, 0, "changes"}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

}  // namespace
