// SPDX-License-Identifier: MIT
// Callers whose terminal shows text only (the drop file's emulation 0): the
// screen of characters and the lines it sends, code page 437 as plain text,
// the drop file's line 10, and whole viewer sessions per emulation, byte for
// byte and line by line.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/door.h"
#include "runtime/pc/code_page_437.h"
#include "runtime/terminal/plain_text.h"
#include "tests/board_layout.h"
#include "tests/online_pro.h"
#include "tests/runtime_door_process.h"
#include "tests/runtime_process.h"

namespace {

using door_test::door32;
using runtime_test::temp_dir;

// ---- the screen of characters ---------------------------------------------------

std::string sent;
struct capturing_line final : runtime::plain_text_line {
    void send(const char* bytes, std::size_t count) override { sent.append(bytes, count); }
};
capturing_line capture;

void write_at(runtime::plain_text_state& p, int row, const std::string& text) {
    runtime::plain_text_move(p, 0, row);
    for (char c : text) runtime::plain_text_put(p, static_cast<std::uint8_t>(c));
}

// A row written whole: the text, then blanks to the row's end.
void row_of(runtime::plain_text_state& p, int row, const std::string& text) {
    write_at(p, row, text + std::string(80 - text.size(), ' '));
}

struct drawing_step {
    const char* what;
    std::function<void(runtime::plain_text_state&)> draw;
    std::string expected;  // what the drawing sends
};

TEST(RuntimePlainText, EachDrawingGoesOutAsTheLinesItChanged) {
    const std::string board = "Title\r\n   1  Alice  Bern\r\n   2  Bob\r\nPress Enter\r\n";
    const std::string whole_later = "\r\nTitle\r\n   1  Alice  Bern\r\n   2  Waiting\r\nPress Enter\r\nTotal 7\r\n";
    const drawing_step steps[] = {
        {"the first drawing: the whole screen, blank rows and trailing blanks left out",
         [](auto& p) {
             row_of(p, 0, "Title");
             row_of(p, 2, "   1  Alice  Bern");
             row_of(p, 3, "   2  Bob");
             row_of(p, 5, "Press Enter");
         },
         board},
        {"the same drawn again: nothing", [](auto& p) { row_of(p, 3, "   2  Bob"); }, ""},
        {"one row changed: that row, set apart", [](auto& p) { row_of(p, 3, "   2  Waiting"); },
         "\r\n   2  Waiting\r\n"},
        {"rows whose first word leads another row: numbered",
         [](auto& p) {
             row_of(p, 6, "Total 7");
             row_of(p, 7, "Total 9");
         },
         "\r\nrow 7: Total 7\r\nrow 8: Total 9\r\n"},
        {"a row that became blank: the whole screen", [](auto& p) { row_of(p, 7, ""); },
         whole_later},
        {"asked for, unchanged: the whole screen", [](auto& p) { runtime::plain_text_give_whole(p); },
         whole_later},
        {"cleared and drawn the same: nothing",
         [](auto& p) {
             runtime::plain_text_clear(p);
             row_of(p, 0, "Title");
             row_of(p, 2, "   1  Alice  Bern");
             row_of(p, 3, "   2  Waiting");
             row_of(p, 5, "Press Enter");
             row_of(p, 6, "Total 7");
         },
         ""},
        {"cleared and one row drawn otherwise: the whole screen",
         [](auto& p) {
             runtime::plain_text_clear(p);
             row_of(p, 0, "Title");
             row_of(p, 2, "   1  Alice  Graz");
         },
         "\r\nTitle\r\n   1  Alice  Graz\r\n"},
        {"more than half of the rows changed: the whole screen",
         [](auto& p) {
             row_of(p, 2, "   1  Carol");
             row_of(p, 3, "   2  Dave");
         },
         "\r\nTitle\r\n   1  Carol\r\n   2  Dave\r\n"},
        {"box characters and letters of code page 437", [](auto& p) { row_of(p, 2, "\xC9\xCD\xBB \xB3 Ren\x82 \xC4\xC5\xDB"); },
         "\r\n+-+ | Rene -+?\r\n"},
        {"cleared to blank: nothing to give", [](auto& p) { runtime::plain_text_clear(p); }, ""},
    };
    runtime::plain_text_state p;
    runtime::plain_text_start(p, capture);
    for (const drawing_step& step : steps) {
        sent.clear();
        step.draw(p);
        runtime::plain_text_drawing_end(p);
        EXPECT_EQ(sent, step.expected) << step.what;
    }
}

// Running text longer than the screen comes out whole and in order: the rows
// that scroll off the top go out before they go, unnumbered.
TEST(RuntimePlainText, TextThatScrollsIsGivenBeforeItGoes) {
    runtime::plain_text_state p;
    runtime::plain_text_start(p, capture);
    sent.clear();
    std::string expected;
    for (int i = 1; i <= 60; ++i) {
        const std::string line = "line " + std::to_string(i);
        for (char c : line) runtime::plain_text_put(p, static_cast<std::uint8_t>(c));
        runtime::plain_text_new_line(p);
        expected += line + "\r\n";
    }
    // A line as wide as the screen wraps onto the next row at the bottom.
    const std::string wide(80, 'w');
    for (char c : wide + "x") runtime::plain_text_put(p, static_cast<std::uint8_t>(c));
    expected += wide + "\r\nx\r\n";
    runtime::plain_text_drawing_end(p);
    EXPECT_EQ(sent, expected);
}

TEST(RuntimePlainText, EveryByteOfCodePage437IsPrintableAscii) {
    const std::pair<std::uint8_t, char> samples[] = {
        {'A', 'A'},   {'~', '~'},   {0x00, ' '},  {0xFF, ' '},  {0x01, '?'},  {0x1B, '?'}, {0x0A, '?'},
        {0x7F, '?'},  {0xC4, '-'},  {0xCD, '-'},  {0xB3, '|'},  {0xBA, '|'},  {0xDA, '+'}, {0xC5, '+'},
        {0xBC, '+'},  {0xB0, '?'},  {0xDB, '?'},  {0x80, 'C'},  {0x82, 'e'},  {0x8E, 'A'}, {0x99, 'O'},
        {0xA4, 'n'},  {0xE1, 's'},  {0xE3, 'p'},  {0xF8, '?'},  {0xAB, '?'},
    };
    for (const auto& [byte, plain] : samples) EXPECT_EQ(runtime::cp437_plain(byte), plain) << int{byte};
    for (int b = 0; b < 256; ++b) {
        const char c = runtime::cp437_plain(static_cast<std::uint8_t>(b));
        EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << b;
    }
}

// ---- the drop file's line 10 ------------------------------------------------------

TEST(RuntimePlainText, DropFileLineTenZeroAloneIsTextOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"0", true},   {" 0 ", true}, {"\t0", true}, {"00", true},  {"1", false},  {"2", false},
        {"7", false},  {"", false},   {"   ", false}, {"x", false}, {"0x", false}, {"-0", false},
        {"99999999999999999999999", false},
    };
    temp_dir door;
    for (const auto& [line, text_only] : cases) {
        door.write("DOOR32.SYS", door32("0", "0", "3", "\r\n", line));
        runtime::drop_file out;
        std::string error;
        ASSERT_TRUE(runtime::read_drop_file(door.file("DOOR32.SYS"), out, error)) << line << ": " << error;
        EXPECT_EQ(out.text_only, text_only) << "'" << line << "'";
        EXPECT_EQ(out.node_number, 3);
    }
}

// ---- whole viewer sessions -----------------------------------------------------------

// The bytes of a text-only session that must never reach the line: escape,
// every other byte below 20h but CR, LF and BEL, and 7Fh.
std::string forbidden_bytes_in(const std::string& bytes) {
    std::string found;
    for (unsigned char c : bytes)
        if ((c < 0x20 && c != '\r' && c != '\n' && c != '\a') || c == 0x7F || c >= 0x80)
            found += "<" + std::to_string(c) + ">";
    return found;
}

std::vector<std::string> lines_of(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) end = bytes.size();
        lines.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

std::string trimmed(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// A table line of the board, read by the board's columns.
struct table_line {
    std::string node, name, city, status;
};

table_line read_columns(const std::string& line) {
    auto field = [&](const board_layout::column& c) {
        return line.size() > c.offset() ? trimmed(line.substr(c.offset(), c.width)) : std::string();
    };
    return {field(board_layout::node), field(board_layout::name), field(board_layout::city),
            field(board_layout::status)};
}

// The board of `system`'s three nodes, as lines, checked line by line: the
// title, the rules, the headings, one line per node with its node, name,
// city and activity in the table's columns, the footer. Empty when it holds.
std::string check_board(const std::vector<std::string>& lines, const std::vector<table_line>& nodes) {
    std::ostringstream wrong;
    const std::size_t expected_count = 5 + nodes.size();
    if (lines.size() != expected_count) {
        wrong << lines.size() << " lines, not " << expected_count << "\n";
        for (const auto& l : lines) wrong << "  [" << l << "]\n";
        return wrong.str();
    }
    if (lines[0].find("QUENDRIX v2.11") == std::string::npos) wrong << "title: " << lines[0] << "\n";
    if (lines[1] != std::string(80, '-')) wrong << "top rule: " << lines[1] << "\n";
    const table_line heading = read_columns(lines[2]);
    if (heading.node != "Node" || heading.name != "User Name" || heading.city != "Calling From" ||
        heading.status != "Current Status")
        wrong << "headings: " << lines[2] << "\n";
    for (const auto& c : board_layout::all)
        if (lines[3].substr(c.offset(), c.rule) != std::string(c.rule, '-')) wrong << "rule: " << lines[3] << "\n";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const table_line got = read_columns(lines[4 + i]);
        const table_line& want = nodes[i];
        if (got.node != want.node || got.name != want.name || got.city != want.city || got.status != want.status)
            wrong << "node line " << i + 1 << ": [" << lines[4 + i] << "]\n";
    }
    if (trimmed(lines.back()) != "Press [Enter] To Exit Quendrix.") wrong << "footer: " << lines.back() << "\n";
    return wrong.str();
}

const std::vector<table_line> board_nodes = {
    {"1", "Alice", "Bern", "Reading mail"},
    {"2", "Waiting For A Call", "", ""},
    {"3", "Carol", "Graz", "Using Quendrix V2.11"},
};

struct RuntimeTextOnlyViewer : ::testing::Test {
    temp_dir dir;
    temp_dir door;

    void SetUp() override {
        dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::record("") +
                                    online_pro::record("Carol", "Graz"));
        dir.write("QUENDRIX.1", "Reading mail");
        // Both title files: art for ANSI callers, plain text for the others,
        // on a row the board leaves free.
        dir.write("QUENDRIX.ANS", "\x1b[1;36mArt title\x1b[0m\r\n");
        dir.write("QUENDRIX.ASC", std::string(9, '\n') + "Plain title\r\n");
    }
    runtime_test::environment env(const char* emulation) {
        runtime_test::environment e{{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODES", "3"},
                                    {"QUENDRIX_NODE", "3"}};
        if (emulation != nullptr) {
            door.write("DOOR32.SYS", door32("0", "0", "3", "\r\n", emulation));
            e.emplace_back("QUENDRIX_DROPFILE", door.file("DOOR32.SYS"));
        }
        return e;
    }
    // A session that leaves at its first look for a key.
    std::string session(const char* emulation) {
        auto r = runtime_test::run(runtime_test::program("actview"), {"1"}, env(emulation), "\r");
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        return r.out;
    }
};

// Every emulation but 0 gets today's bytes: those of a session without a
// drop file.
TEST_F(RuntimeTextOnlyViewer, AnyEmulationButZeroGetsTheAnsiBytes) {
    const std::string ansi = session(nullptr);
    ASSERT_NE(ansi.find("\x1b[2J"), std::string::npos);
    ASSERT_NE(ansi.find("Art title"), std::string::npos);
    for (const char* emulation : {"1", "7", "", "  ", "2", "abc"})
        EXPECT_EQ(session(emulation), ansi) << "emulation '" << emulation << "'";
}

TEST_F(RuntimeTextOnlyViewer, EmulationZeroGetsTheBoardAsPlainLines) {
    for (const char* emulation : {"0", " 0\t"}) {
        const std::string out = session(emulation);
        EXPECT_EQ(forbidden_bytes_in(out), "") << emulation;
        std::vector<std::string> lines = lines_of(out);
        // The plain title, on its row under the board; never the art.
        EXPECT_EQ(out.find("Art title"), std::string::npos);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Plain title");
        lines.pop_back();
        EXPECT_EQ(check_board(lines, board_nodes), "") << emulation;
    }
}

// On the operator's console (a pseudo-terminal, where ANSI callers see the
// pop-up), through a repaint, a change of one node and the end: no escape
// byte ever, and each drawing reads right.
TEST_F(RuntimeTextOnlyViewer, TextOnlyConsoleSessionHasNoEscapeFromStartToEnd) {
    runtime_test::pty_session pty(runtime_test::program("actview"), {"1"}, env("0"));
    ASSERT_TRUE(pty.read_until("Plain title\r\n", 10000)) << pty.output;
    const std::size_t first = pty.output.size();

    dir.write("QUENDRIX.1", "Writing a message");
    ASSERT_TRUE(pty.read_until("Writing a message\r\n", 10000)) << pty.output;
    const std::size_t changed = pty.output.size();

    pty.send("\x0C");
    auto start = runtime_test::steady::now();
    while (pty.output.find("Plain title\r\n", changed) == std::string::npos &&
           runtime_test::milliseconds_since(start) < 10000)
        pty.read_until(std::string(1, '\0'), 50);
    const std::size_t repainted = pty.output.size();
    pty.send("\r");
    ASSERT_TRUE(pty.wait_end());
    EXPECT_TRUE(WIFEXITED(pty.status) && WEXITSTATUS(pty.status) == 0);

    EXPECT_EQ(forbidden_bytes_in(pty.output), "") << testing::PrintToString(pty.output);
    std::vector<std::string> lines = lines_of(pty.output.substr(0, first));
    ASSERT_FALSE(lines.empty());
    lines.pop_back();  // the plain title
    EXPECT_EQ(check_board(lines, board_nodes), "");

    // The change: a blank line, then node 1's line alone.
    const std::vector<std::string> change = lines_of(pty.output.substr(first, changed - first));
    ASSERT_EQ(change.size(), 2u) << testing::PrintToString(pty.output.substr(first, changed - first));
    EXPECT_EQ(change[0], "");
    const table_line alice = read_columns(change[1]);
    EXPECT_EQ(alice.node + "|" + alice.name + "|" + alice.city + "|" + alice.status, "1|Alice|Bern|Writing a message");

    // The repaint: the whole board again, set apart, with the change.
    std::vector<std::string> again = lines_of(pty.output.substr(changed, repainted - changed));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front(), "");
    again.erase(again.begin());
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back(), "Plain title");
    again.pop_back();
    std::vector<table_line> now = board_nodes;
    now[0].status = "Writing a message";
    EXPECT_EQ(check_board(again, now), "");
    // The end clears the screen: nothing more to read.
    EXPECT_EQ(pty.output.substr(repainted), "");
}

}  // namespace
