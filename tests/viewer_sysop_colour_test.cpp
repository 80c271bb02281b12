// SPDX-License-Identifier: MIT
// A sysop row is drawn in its node number's attribute, on the terminal and
// on the web page; where that attribute's text would be the colour of its
// background (node 17: blue on blue) the text is drawn bright instead, and
// every other node keeps its attribute.
#include <gtest/gtest.h>

#include <string>

#include "tests/online_pro.h"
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

}  // namespace
