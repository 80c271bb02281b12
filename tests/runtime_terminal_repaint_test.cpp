// SPDX-License-Identifier: MIT
// The caller's whole screen on request, and the colours a session starts
// and ends with. Ctrl-L or Ctrl-R makes the runtime draw the caller's
// screen anew with the plug-in's next drawing, in both output modes, and
// the plug-in still reads the key like any other byte. A first clear before any colour clears to
// the PC's black; the terminal gets its own colours back at the end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_output_screen.h"
#include "tests/runtime_process.h"
#include "tests/host_terminal.h"

namespace {

using output_test::emulated_screen;
using output_test::piped_terminal;
using output_test::print;
using runtime_test::temp_dir;

struct repaint_case {
    const char* what;
    runtime::output_mode mode;
    std::string key;
};

void PrintTo(const repaint_case& c, std::ostream* os) { *os << c.what; }

class RuntimeTerminalRepaint : public ::testing::TestWithParam<repaint_case> {};

TEST_P(RuntimeTerminalRepaint, KeyIsReadAndTheNextDrawingSendsTheWholeScreen) {
    const repaint_case& c = GetParam();
    piped_terminal line;
    line.open(c.mode);
    const std::string board = "\x03" "Board\x0A\x02" "Alice  Reading";
    print("\x0C" + board);
    std::string first = line.sent();
    emulated_screen all;
    all.feed(first);

    // The key, then another: the plug-in reads both.
    line.type(c.key + "x");
    EXPECT_EQ(test_terminal().get_byte(), static_cast<unsigned char>(c.key[0])) << c.what;
    EXPECT_EQ(test_terminal().get_byte(), 'x') << c.what;
    EXPECT_EQ(test_terminal().get_byte(), -1);
    // Nothing is drawn until the plug-in draws.
    EXPECT_EQ(line.sent(), "");

    // The same board again: changes mode would send nothing; the repaint
    // sends all of it, so a terminal that saw nothing before shows it whole.
    test_terminal().go_to(1, 1);
    print(board);
    const std::string second = line.sent();
    emulated_screen late;
    late.feed(second);
    all.feed(second);
    EXPECT_EQ(output_test::differences(all, late), "") << c.what;
    EXPECT_EQ(late.character_row(1).substr(0, 14), "Alice  Reading");

    // Once only: the drawing after that is as it would have been.
    test_terminal().go_to(1, 1);
    print(board);
    const std::string third = line.sent();
    if (c.mode == runtime::output_mode::changes) EXPECT_EQ(third, "") << c.what;
    else EXPECT_EQ(third.find("\x1b[0m\x1b[2J"), std::string::npos) << c.what;
    line.close();
}

INSTANTIATE_TEST_SUITE_P(, RuntimeTerminalRepaint,
                         ::testing::Values(repaint_case{"ctrl_l_changes", runtime::output_mode::changes, "\x0C"},
                                           repaint_case{"ctrl_r_changes", runtime::output_mode::changes, "\x12"},
                                           repaint_case{"ctrl_l_full", runtime::output_mode::full, "\x0C"},
                                           repaint_case{"ctrl_r_full", runtime::output_mode::full, "\x12"}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// The real viewer on a terminal whose own background is not black: every
// cell of the board is drawn on black, a caller who comes late and presses
// Ctrl-L gets the whole board with the next refresh, and at the end the
// terminal's own colours come back after the last clear.
class RuntimeViewerOnALightTerminal : public ::testing::TestWithParam<const char*> {};

TEST_P(RuntimeViewerOnALightTerminal, BoardOnBlackRepaintOnRequestOwnColoursAtTheEnd) {
    temp_dir dir;
    dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::record("Bob", "Oslo"));
    dir.write("QUENDRIX.2", "Reading mail");
    runtime_test::pty_session pty(runtime_test::program("actview"), {"1"},
                                  {{"QUENDRIX_SYSTEM_DIR", dir.path},
                                   {"QUENDRIX_NODE", "1"},
                                   {"QUENDRIX_NODES", "2"},
                                   {"QUENDRIX_OUTPUT", GetParam()}});
    ASSERT_TRUE(pty.read_until("Reading mail", 10000)) << pty.output;
    pty.drain();
    emulated_screen screen;
    screen.feed(pty.output);
    for (int row = 0; row < 25; ++row)
        for (int column = 0; column < 80; ++column)
            ASSERT_EQ(screen.cell(column, row).find("bg default"), std::string::npos)
                << "column " << column + 1 << " row " << row + 1 << ": " << screen.cell(column, row);

    // A caller who saw nothing so far asks for the screen.
    const std::size_t seen = pty.output.size();
    pty.send("\x0C");
    ASSERT_TRUE(pty.read_until("Reading mail", 5000));
    // The repaint comes with the next drawing; the refresh is every second.
    const auto start = runtime_test::steady::now();
    while (pty.output.find("Reading mail", seen) == std::string::npos &&
           runtime_test::milliseconds_since(start) < 5000)
        pty.read_until(std::string(1, '\0'), 100);
    pty.drain();
    emulated_screen late;
    late.feed(pty.output.substr(seen));
    screen.feed(pty.output.substr(seen));
    EXPECT_EQ(output_test::differences(screen, late), "") << GetParam();

    pty.send("\r");
    ASSERT_TRUE(pty.wait_end());
    const std::size_t last_clear = pty.output.rfind("\x1b[2J");
    ASSERT_NE(last_clear, std::string::npos);
    EXPECT_EQ(pty.output.substr(pty.output.size() - 4), "\x1b[0m") << testing::PrintToString(pty.output.substr(last_clear));
    EXPECT_TRUE(WIFEXITED(pty.status) && WEXITSTATUS(pty.status) == 0);
}

INSTANTIATE_TEST_SUITE_P(, RuntimeViewerOnALightTerminal, ::testing::Values("full", "changes"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// Escape, "[", Ctrl-L and "A" in one write are no cursor key, as Ctrl-L is
// the third byte: the viewer reads Escape and ends. A cursor key written
// the same way does not end it.
TEST(RuntimeViewerRepaintKey, InsideAnEscapeSequenceItIsTheSequencesThirdByte) {
    temp_dir dir;
    dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern"));
    runtime_test::pty_session pty(runtime_test::program("actview"), {"1"},
                                  {{"QUENDRIX_SYSTEM_DIR", dir.path},
                                   {"QUENDRIX_NODE", "1"},
                                   {"QUENDRIX_NODES", "1"}});
    ASSERT_TRUE(pty.read_until("Alice", 10000)) << pty.output;
    pty.send("\x1b[A");
    EXPECT_FALSE(pty.wait_end(1500)) << "a cursor key ended the viewer";
    pty.send("\x1b[\x0C" "A");
    ASSERT_TRUE(pty.wait_end(5000)) << pty.output;
    EXPECT_TRUE(WIFEXITED(pty.status) && WEXITSTATUS(pty.status) == 0);
}

}  // namespace
