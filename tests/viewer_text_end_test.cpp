// SPDX-License-Identifier: MIT
// Texts the real actview reads from files end at their first 0 byte, and
// every control byte before it shows as '.', as a terminal emulator shows
// the board.
#include <gtest/gtest.h>

#include <string>

#include "tests/board_layout.h"
#include "tests/online_pro.h"
#include "tests/runtime_output_screen.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

struct text_case {
    const char* what;
    std::string file;     // the file that holds the text
    std::string content;  // its bytes
    std::string name;     // the user of node 1; empty for a free node
    std::string status;   // what the row shows in the status column
};

void PrintTo(const text_case& c, std::ostream* os) { *os << c.what; }

class ViewerTextEnd : public ::testing::TestWithParam<text_case> {};

TEST_P(ViewerTextEnd, TextEndsAtItsFirstZeroByte) {
    const text_case& c = GetParam();
    temp_dir dir;
    dir.write("ONLINE.PRO", online_pro::record(c.name, "Bern"));
    dir.write(c.file, c.content);
    // Enter is read in the first wait, after the first drawing.
    auto r = runtime_test::run(runtime_test::program("actview"), {"1"},
                               {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "2"}, {"QUENDRIX_NODES", "1"},
                                {"QUENDRIX_MULTITASKER", "none"}},
                               "\r");
    ASSERT_TRUE(r.exited_with(0)) << c.what << ": " << r.err;
    // The board as it stood before the end cleared the screen.
    const std::size_t end = r.out.rfind("\x1b[2J");
    ASSERT_NE(end, std::string::npos);
    output_test::emulated_screen screen;
    screen.feed(r.out.substr(0, end));
    std::string row = screen.character_row(4);
    namespace L = board_layout;
    EXPECT_EQ(row.substr(L::status.offset(), L::status.width), c.status + std::string(L::status.width - c.status.size(), ' '))
        << c.what << ": " << row;
    EXPECT_EQ(row.substr(L::status.offset() + L::status.width), " ") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    , ViewerTextEnd,
    ::testing::Values(
        text_case{"activity", "QUENDRIX.1", std::string("A\x7F" "B\0C", 5), "Alice", "A.B"},
        text_case{"activity_of_controls", "QUENDRIX.1", std::string("\x1b[2J\x01\0\x1b[H", 8), "Alice", ".[2J."},
        text_case{"activity_starting_with_zero", "QUENDRIX.1", std::string("\0Reading", 8), "Alice", ""},
        text_case{"sysop_activity", "kemblaro.1", std::string("A\x7F" "B\0C", 5), "", "A.B"}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace
