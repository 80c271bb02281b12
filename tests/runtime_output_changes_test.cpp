// SPDX-License-Identifier: MIT
// The caller's line in both output modes: everything as it comes (full), or
// only the cells that changed (changes). A real terminal emulator fed either
// stream must show the same screen, cell for cell, after every cycle.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/pc/machine.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/board_layout.h"
#include "tests/runtime_output_screen.h"
#include "tests/host_terminal.h"

namespace {

using output_test::emulated_screen;
using output_test::piped_terminal;
using output_test::print;
using runtime::output_mode;

// ---- a viewer-like session -----------------------------------------------------------

struct node {
    enum kind_t { user, waiting, sysop } kind;
    std::string name, city, status;
};

std::string formatted(const char* format, const std::string& text) {
    char area[128];
    std::snprintf(area, sizeof area, format, text.c_str());
    return area;
}

void at(int column, int row, const std::string& text) {
    test_terminal().go_to(static_cast<std::int16_t>(column), static_cast<std::int16_t>(row));
    print(text);
}

void frame(int nodes) {
    namespace L = board_layout;
    at(1, 1, "\x01J\x07" "e\x04X\x03   QUENDRIX v\x07" "2.11 \x01");
    at(1, 2, "\x04" + std::string(80, '\xC4'));
    for (const L::column& c : L::all) {
        const bool first = &c == &L::all[0], last = &c == &L::all[std::size(L::all) - 1];
        std::string heading = c.heading;
        heading.resize(c.width, ' ');
        at(c.start, 3, (first ? "\x07" : "") + heading + (last ? "\x0A" : ""));
    }
    for (const L::column& c : L::all) at(c.start, 4, (&c == &L::all[0] ? "\x04" : "") + std::string(c.rule, '\xC4'));
    at(L::name.start, nodes + 6, "\x07Press \x03[\x01" "Enter\x03]\x07 To Exit Quendrix.");
}

// One pass of the viewer's wait: the time-slice release, a colour code, a
// key poll and the clock.
void wait_pass() {
    host::register_block r{};
    r.ax = 0x1680;
    runtime::pc_software_interrupt(0x2F, r);
    print("\x01");
    test_terminal().get_byte();
    runtime::note_poll();
}

// One refresh cycle's rows, drawn cell by cell as the viewer draws them,
// then one pass of its wait.
void rows(const std::vector<node>& nodes) {
    test_terminal().go_to(1, 4);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const int k = static_cast<int>(i) + 1;
        const int r = k + 4;
        namespace L = board_layout;
        char number[16];
        std::snprintf(number, sizeof number, " \x01%*i", static_cast<int>(L::node.width) - 1, k);
        at(L::node.start, r, number);
        const auto cell = [&](const L::column& c, const char* colour, const std::string& text) {
            const std::string format = "%-" + std::to_string(c.width) + "." + std::to_string(c.width) + "s";
            at(c.start, r, colour + formatted(format.c_str(), text));
        };
        const node& n = nodes[i];
        if (n.kind == node::sysop) {
            test_terminal().set_attribute(static_cast<std::uint8_t>(k));
            cell(L::name, "", n.name);
            cell(L::city, "", "");
            cell(L::status, "", n.status);
        } else if (n.kind == node::waiting) {
            cell(L::name, "\x07", "Waiting For A Call");
            cell(L::city, "", "");
            at(L::status.start, r, std::string(L::status.rule, ' '));
        } else {
            cell(L::name, "\x06", n.name);
            cell(L::city, "", n.city);
            cell(L::status, "", n.status);
        }
    }
    wait_pass();
}

void show_file(const std::string& bytes, bool ansi_art) {
    test_terminal().file_begin(ansi_art);
    test_terminal().file_bytes(bytes.data(), bytes.size());
    test_terminal().file_end();
}

struct step {
    std::string what;
    std::function<void()> run;
    std::string typed;  // what the caller types before it (the hold's Enter)
};

// Runs the steps in one mode; the line's bytes after each step, and at the
// end after the terminal was closed.
std::vector<std::string> session(output_mode mode, const std::vector<step>& steps,
                                 runtime::charset set = runtime::charset::utf8) {
    piped_terminal line;
    line.open(mode, true, set);
    std::vector<std::string> sent;
    for (const step& s : steps) {
        if (!s.typed.empty()) line.type(s.typed);
        s.run();
        sent.push_back(line.sent());
    }
    line.close();
    sent.push_back(line.sent());
    return sent;
}

// Feeds both modes' streams to their own emulator, step by step, and
// compares the screens after each.
void expect_same_screens(const std::vector<step>& steps, std::vector<std::string>* changes_sent = nullptr,
                         std::vector<std::string>* full_sent = nullptr,
                         runtime::charset set = runtime::charset::utf8) {
    const std::vector<std::string> full = session(output_mode::full, steps, set);
    const std::vector<std::string> changes = session(output_mode::changes, steps, set);
    ASSERT_EQ(full.size(), changes.size());
    const bool utf8 = set == runtime::charset::utf8;
    emulated_screen full_screen(utf8), changes_screen(utf8);
    for (std::size_t i = 0; i < full.size(); ++i) {
        full_screen.feed(full[i]);
        changes_screen.feed(changes[i]);
        const std::string what = i < steps.size() ? steps[i].what : "the end";
        EXPECT_EQ(output_test::differences(full_screen, changes_screen), "") << "after: " << what;
    }
    if (changes_sent) *changes_sent = changes;
    if (full_sent) *full_sent = full;
}

const std::vector<node> four_nodes = {
    {node::user, "Alice Miller", "Bern", "Reading mail"},
    {node::user, "Bob", "Oslo", "Browsing"},
    {node::waiting, "", "", ""},
    {node::user, "Carol", "Lisbon", "Using Quendrix V2.11"},
};

TEST(RuntimeOutputChanges, ViewerSessionLooksTheSameInBothModes) {
    std::vector<node> nodes = four_nodes;
    auto cycle = [&nodes] { rows(nodes); };
    const std::vector<step> steps = {
        {"start-up and the first cycle",
         [&] {
             nodes = four_nodes;  // each mode's session starts from the same nodes
             print("\x0A\x0C");
             frame(4);
             cycle();
         },
         ""},
        {"a cycle with nothing changed", cycle, ""},
        {"another cycle with nothing changed", cycle, ""},
        {"a caller leaving", [&] { nodes[1] = {node::waiting, "", "", ""}; cycle(); }, ""},
        {"a sysop row", [&] { nodes[2] = {node::sysop, "Currently In Use By The SysOp", "", "Backup"}; cycle(); }, ""},
        {"an activity changing", [&] { nodes[0].status = "Writing a long message to everyone"; cycle(); }, ""},
        {"a new caller", [&] { nodes[1] = {node::user, "Dave", "Graz", "Browsing"}; cycle(); }, ""},
        {"the sysop leaving the node", [&] { nodes[2] = {node::waiting, "", "", ""}; cycle(); }, ""},
        {"a message and the hold",
         [&] {
             test_terminal().go_to(1, 4);
             print("\x01" "ERROR: opening file /bbs/ONLINE.PRO\x0A");
             print("\x07Press \x03[Enter]\x07 to continue.\x09");
         },
         "\r"},
        {"a cycle after the hold", cycle, ""},
        {"cells drawn on the console from outside",
         [&] {
             for (int c = 19; c < 45; ++c) test_terminal().show_console_cell(c, 7, pc::cell{0xCD, 0x1F});
             test_terminal().show_console_cell(79, 24, pc::cell{'#', 0x4E});
         },
         ""},
        {"the console's cells put back, and a cycle",
         [&] {
             for (int c = 19; c < 45; ++c) test_terminal().show_console_cell(c, 7, pc::cell{' ', 0x07});
             cycle();
         },
         ""},
        {"ANSI art over everything",
         [&] {
             show_file("\x1b[2J\x1b[1;33;44mART\x1b[0m\r\nline two\x1b[10;10H\x1b[31mmiddle\x1b[5;70Hedge of the screen", true);
         },
         ""},
        {"the frame and rows again after the art", [&] { frame(4); cycle(); }, ""},
        {"the same again", cycle, ""},
        {"a plain text file", [&] { show_file("Plain\ttext\nand more\r\n", false); }, ""},
        {"rows after the text file", cycle, ""},
        {"text that wraps at the screen's edge", [&] { at(75, 10, "\x02" "ABCDEFGHIJ"); }, ""},
        {"new lines that scroll the screen", [&] { at(1, 25, "\x07" "bottom\x0Anext\x0A" "after"); cycle(); }, ""},
        {"the end clears the screen", [&] { print("\x0C"); }, ""},
    };
    std::vector<std::string> changes;
    expect_same_screens(steps, &changes);
    ASSERT_GT(changes.size(), 14u);
    // The first cycle's blanks before the first colour code were drawn in
    // the frame's last colour; from the second cycle on they are the same.
    EXPECT_LE(changes[1].size(), 32u) << "a cycle with nothing changed sends at most a few bytes";
    EXPECT_EQ(changes[2], "") << "and then nothing";
    EXPECT_LE(changes[14].size(), 32u) << "nor once everything was sent again after the art";
}

// The hold sends what waits before it looks for Enter, even when Enter was
// typed ahead and has already been looked at: a message and the pause
// prompt before a hold that ends at once, and the clear of the end after
// it, still leave the message on the line in both modes.
TEST(RuntimeOutputChanges, AMessageGoesOutBeforeAHoldThatEndsAtOnce) {
    for (runtime::output_mode mode : {runtime::output_mode::changes, runtime::output_mode::full}) {
        piped_terminal line;
        line.open(mode);
        line.type("\r");
        ASSERT_TRUE(test_terminal().byte_waiting());
        test_terminal().go_to(1, 4);
        print("\x01" "ERROR: opening file /bbs/ONLINE.PRO\x0A");
        print("\x07Press \x03[Enter]\x07 to continue.\x09");
        print("\x0C");
        const std::string sent = line.sent();
        const std::size_t error = sent.find("ERROR: opening file /bbs/ONLINE.PRO");
        EXPECT_NE(error, std::string::npos) << testing::PrintToString(sent);
        EXPECT_NE(sent.find("Press", error), std::string::npos) << testing::PrintToString(sent);
        line.close();
    }
}

TEST(RuntimeOutputChanges, OutputTheShadowCannotNameLooksTheSame) {
    const std::vector<step> steps = {
        {"text before any colour or cursor move", [] { print("hello\x0Aworld\x0A"); }, ""},
        {"a colour code, still at no known place", [] { print("\x03" "cyan text"); }, ""},
        {"a clear before any colour", [] { print("\x0C" "plain"); }, ""},
        {"coloured rows after it", [] { at(1, 3, "\x04red"); at(10, 3, "\x05more"); }, ""},
        {"the same rows again", [] { at(1, 3, "\x04red"); at(10, 3, "\x05more"); }, ""},
        {"ANSI art that leaves its colour", [] { show_file("\x1b[32mgreen", true); }, ""},
        {"text in the art's colour", [] { print("after art"); }, ""},
        {"and a colour code after it", [] { print("\x01" "blue"); at(1, 20, "x"); }, ""},
        // Art begins where the caller's cursor is, in the state it is in:
        // after the last column it waits to wrap, unless it was moved.
        {"text up to the last column", [] { at(71, 6, "\x02" "0123456789"); }, ""},
        {"art that goes on from there", [] { show_file("Y", true); }, ""},
        {"the same text, unchanged, then art", [] { at(71, 6, "\x02" "0123456789"); show_file("W", true); }, ""},
        {"art after the cursor was put back on the last column",
         [] {
             at(71, 7, "\x02" "0123456789");
             test_terminal().go_to(80, 7);
             show_file("Z", true);
         },
         ""},
    };
    expect_same_screens(steps);
}

// ---- what goes out ---------------------------------------------------------------------

std::vector<node> nineteen_nodes() {
    std::vector<node> nodes;
    for (int k = 1; k <= 19; ++k) {
        if (k % 3 == 0) nodes.push_back({node::waiting, "", "", ""});
        else nodes.push_back({node::user, "Caller " + std::to_string(k), "Town", "Reading"});
    }
    return nodes;
}

TEST(RuntimeOutputChanges, CycleWithNothingChangedSendsAtMostAFewBytes) {
    const std::vector<node> nodes = nineteen_nodes();
    const std::vector<step> steps = {
        {"start-up and the first cycle", [&] { print("\x0A\x0C"); frame(19); rows(nodes); }, ""},
        {"the second cycle", [&] { rows(nodes); }, ""},
        {"the third cycle", [&] { rows(nodes); }, ""},
    };
    std::vector<std::string> changes, full;
    expect_same_screens(steps, &changes, &full);
    EXPECT_LE(changes[1].size(), 32u);
    EXPECT_EQ(changes[2], "");
    EXPECT_GT(full[1].size(), 19u * 80u) << "full mode sends every row again";
}

TEST(RuntimeOutputChanges, OneChangedCellSendsAMoveAndTheCell) {
    piped_terminal line;
    line.open(output_mode::changes);
    at(1, 1, "\x06" "abcdef");
    at(1, 2, "\x06" "abcdef");
    EXPECT_EQ(line.sent(), "\x1b[1;1H\x1b[0;1;33;40m" "abcdef\x1b[2;1H" "abcdef");
    at(1, 1, "\x06" "abXdef");
    at(1, 2, "\x06" "abcdeY");
    EXPECT_EQ(line.sent(), "\x1b[1;3HX\x1b[2;6HY") << "the cursor stands after the last cell drawn";
    at(1, 2, "\x06" "aZcdeY");
    at(5, 2, "\x07" "e");
    EXPECT_EQ(line.sent(), "\x1b[2;2HZcd\x1b[0;37;40m" "e") << "cells between two changes are crossed when cheaper";
}

// A row that becomes shorter: its blanks up to the row's end are one erase
// (ESC [ K, in the row's colour) where that is shorter than the blanks, and
// the screen is the same as full mode's, in either character set. Blanks in
// a bright colour are sent as blanks: an erase would not keep their
// brightness.
TEST(RuntimeOutputChanges, ARowThatBecomesShorterIsErasedToItsEnd) {
    piped_terminal line;
    line.open(output_mode::changes);
    const auto row = [](const std::string& text) { return text + std::string(80 - text.size(), ' '); };
    at(1, 1, "\x07" + row("abcdefghij"));
    at(1, 2, "\x06" + row("abcdefghij"));
    at(1, 3, "\x07" + row("abcdefghij"));
    line.sent();
    at(1, 1, "\x07" + row("ab"));
    at(1, 2, "\x06" + row("ab"));
    at(1, 3, "\x07" + row("abcdefghi"));
    at(1, 4, "\x07" "x");
    EXPECT_EQ(line.sent(), "\x1b[1;3H\x1b[K\x1b[2;3H\x1b[0;1;33;40m        \x1b[3;10H\x1b[0;37;40m \x1b[4;1Hx")
        << "an erase where it is shorter; a bright blank and a single blank as they are";
    at(1, 1, "\x07" + row("abcd"));
    line.sent();
    at(1, 1, "\x07" + row("a"));
    EXPECT_EQ(line.sent(), "\x1b[1;2H   \x1b[1;80H") << "three blanks are not worth an erase either";
}

// 19 callers log off at once: each row's name becomes the waiting text and
// the rest of the row blanks in its colour.
TEST(RuntimeOutputChanges, NineteenCallersLoggingOffSendAnEraseARow) {
    const struct {
        const char* what;
        runtime::charset set;
    } sets[] = {{"utf-8", runtime::charset::utf8}, {"code page 437", runtime::charset::cp437}};
    for (const auto& c : sets) {
        SCOPED_TRACE(c.what);
        std::vector<node> nodes;
        for (int k = 1; k <= 19; ++k)
            nodes.push_back({node::user, "Caller Number " + std::to_string(k), "Springfield", "Reading messages"});
        const std::vector<node> first = nodes;
        const std::vector<step> steps = {
            {"start-up and the first cycle", [&] { nodes = first; print("\x0A\x0C"); frame(19); rows(nodes); }, ""},
            {"everybody logs off",
             [&] {
                 for (node& n : nodes) n = {node::waiting, "", "", ""};
                 rows(nodes);
             },
             ""},
            {"a cycle after", [&] { rows(nodes); }, ""},
        };
        std::vector<std::string> changes, full;
        expect_same_screens(steps, &changes, &full, c.set);
        std::size_t erases = 0;
        for (std::size_t at = changes[1].find("\x1b[K"); at != std::string::npos; at = changes[1].find("\x1b[K", at + 1))
            ++erases;
        EXPECT_EQ(erases, 19u);
        // A row: its node cell, the waiting text and one erase from there
        // to the row's end, where the blanks of the name, the city and the
        // status would have been sent.
        EXPECT_EQ(changes[1].size(), 704u);
        EXPECT_NE(changes[1].find("\x1b[5;7H\x1b[0;37;40mWaiting For A Call\x1b[K\x1b[6;1H"), std::string::npos);
        EXPECT_EQ(changes[2], "");
    }
}

// Full mode sends every byte as it comes, but a colour code with nothing
// after it yet waits for the write that carries what it colours.
TEST(RuntimeOutputChanges, FullModeSendsTrailingColourCodesWithWhatFollows) {
    piped_terminal line;
    line.open(output_mode::full);
    print("\x01" "A");
    EXPECT_EQ(line.sent(), "\x1b[0;1;34;40m" "A");
    print("\x06");
    test_terminal().set_attribute(0x1F);
    EXPECT_EQ(line.sent(), "") << "a wait sends no colour code on its own";
    EXPECT_EQ(test_terminal().line_counted().writes, 1u);
    test_terminal().go_to(3, 3);
    EXPECT_EQ(line.sent(), "\x1b[0;1;33;40m\x1b[0;1;37;44m\x1b[3;3H") << "every one of them, in order";
    print("\x02");
    line.close();
    EXPECT_EQ(line.sent(), "\x1b[0;1;32;40m\x1b[0m") << "and the last ones at the end";
}

class RuntimeOutputModes : public ::testing::TestWithParam<output_mode> {};

TEST_P(RuntimeOutputModes, ColourCodesInForceSendNothing) {
    piped_terminal line;
    line.open(GetParam());
    print("\x01" "A");
    line.sent();
    print("\x01\x01\x01");
    test_terminal().set_attribute(0x09);  // colour 1's attribute: in force already
    EXPECT_EQ(line.sent(), "");
    print("\x06\x01" "B");
    // Full mode sends each colour as it comes; changes mode only the one
    // that colours something, and that one is in force already.
    EXPECT_EQ(line.sent(), GetParam() == output_mode::full ? "\x1b[0;1;33;40m\x1b[0;1;34;40m" "B" : "B");
}

// The viewer's wait, pass after pass: a time-slice release, a colour code, a
// key poll and the clock. With nothing pending none of it writes.
TEST_P(RuntimeOutputModes, WaitPassWritesNothingWhenNothingIsPending) {
    piped_terminal line;
    line.open(GetParam());
    print("\x0C");
    frame(4);
    rows(four_nodes);
    const runtime::line_counts first = test_terminal().line_counted();
    EXPECT_EQ(first.writes, 1u) << "the cycle's output goes out in one write, its wait's colour code with it";
    rows(four_nodes);  // the blanks before each row's first colour code take the wait's colour
    const runtime::line_counts after_cycle = test_terminal().line_counted();
    EXPECT_EQ(after_cycle.writes, 2u);
    for (int pass = 0; pass < 20; ++pass) {
        wait_pass();
        test_terminal().byte_waiting();
    }
    const runtime::line_counts after_waiting = test_terminal().line_counted();
    EXPECT_EQ(after_waiting.writes, after_cycle.writes);
    EXPECT_EQ(after_waiting.bytes, after_cycle.bytes);
    rows(four_nodes);
    EXPECT_EQ(test_terminal().line_counted().writes, after_cycle.writes + (GetParam() == output_mode::full ? 1 : 0))
        << "the next cycle: one write in full mode, none in changes mode (nothing changed)";
}

INSTANTIATE_TEST_SUITE_P(, RuntimeOutputModes, ::testing::Values(output_mode::full, output_mode::changes),
                         [](const auto& p) { return p.param == output_mode::full ? "full" : "changes"; });

// ---- any output at all ---------------------------------------------------------------------

// Random output of every kind the host stream has, flushed at random: both
// modes must leave the same screen at every flush.
TEST(RuntimeOutputChanges, RandomOutputLooksTheSameInBothModes) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 random(seed);
        auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        std::vector<step> steps;
        std::vector<std::function<void()>> pieces;
        for (int i = 0; i < 400; ++i) {
            const int kind = pick(100);
            if (kind < 40) {
                std::string text;
                const int length = 1 + pick(30);
                for (int j = 0; j < length; ++j) {
                    const int what = pick(20);
                    if (what == 0) text += static_cast<char>(1 + pick(7));
                    else if (what == 1) text += '\xC4';
                    else if (what == 2) text += '\x81';
                    else text += static_cast<char>('a' + pick(26));
                }
                pieces.push_back([text] { print(text); });
            } else if (kind < 65) {
                // Often near the right edge and the bottom, where the cursor
                // wraps and the screen scrolls; some beyond the screen.
                const bool edge = pick(3) == 0;
                const auto column = static_cast<std::int16_t>(edge ? 76 + pick(6) : pick(84));
                const auto row = static_cast<std::int16_t>(edge ? 23 + pick(4) : pick(27));
                pieces.push_back([column, row] { test_terminal().go_to(column, row); });
            } else if (kind < 72) {
                pieces.push_back([] { print("\x0A"); });
            } else if (kind < 74) {
                pieces.push_back([] { print("\x0C"); });
            } else if (kind < 80) {
                const auto a = static_cast<std::uint8_t>(pick(256));
                pieces.push_back([a] { test_terminal().set_attribute(a); });
            } else if (kind < 82) {
                pieces.push_back([] { show_file("\x1b[1;35mart\x1b[3;3Hhere", true); });
            } else if (kind < 83) {
                pieces.push_back([] { show_file("\x1b[0m", true); });  // leaves no colour known
            } else if (kind < 85) {
                const int column = pick(80), row = pick(25);
                pieces.push_back([column, row] { test_terminal().show_console_cell(column, row, pc::cell{'@', 0x2F}); });
            } else {
                // the same text again where it was: the common case of a cycle
                pieces.push_back([] { at(20, 12, "\x06" "steady text"); });
            }
            if (pick(6) == 0) {
                steps.push_back({"flush " + std::to_string(steps.size() + 1), [pieces] {
                                     for (const auto& p : pieces) p();
                                 },
                                 ""});
                pieces.clear();
            }
        }
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_same_screens(steps);
        if (HasFailure()) break;
    }
}

}  // namespace
