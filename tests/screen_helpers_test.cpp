// SPDX-License-Identifier: MIT
// The screen helpers: the caller's terminal through the host's output, the
// local screen through BIOS video calls, one call and one fresh register
// block per helper.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/viewer/term/screen.h"
#include "testhost/test_host.h"

namespace {

// The ASSERT sits in a helper, so a failure returns from here alone and the calling test goes on
// with its own checks. What the body records must live in the caller, since the lambda hands
// nothing back.
void in_plugin(testhost::test_host& t, std::function<void()> f) {
    ASSERT_TRUE(t.run_body(std::move(f)));
}

// Keeps the interrupt calls in the order they were made, as text in the same layout that block()
// builds, so a mismatch prints both register sets in readable form.
std::vector<std::string> bios_calls(const testhost::test_host& t) {
    std::vector<std::string> found;
    for (const auto& c : t.calls_of(host::service_call_interrupt)) found.push_back(testhost::test_host::registers_in(c));
    return found;
}

// Builds the expected text for interrupt 10h: block(0x09E9, 0x009F, 0x0001) gives "10: 09E9 009F
// 0001 0000 0000 0000 0000 0000". The last four words are fixed at zero, so a leftover value there
// fails the comparison too. The text is 43 characters long and fits the buffer with its end mark.
std::string block(std::uint16_t ax, std::uint16_t bx = 0, std::uint16_t cx = 0, std::uint16_t dx = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "10: %04X %04X %04X %04X 0000 0000 0000 0000", ax, bx, cx, dx);
    return text;
}

// A BIOS that, like a real one, leaves junk in every register that is not
// a result of the function called; a helper that carried a block over from
// an earlier call would hand that junk on.
void junk_leaving_bios(testhost::test_host& t) {
    t.interrupt_answer = [&t](std::uint8_t number, host::register_block& r) {
        if (number != 0x10) return;
        // Read before the call is answered, because ax can carry a result afterwards and would no
        // longer name the function.
        const std::uint8_t function = host::high_byte(r.ax);
        pc::video_interrupt(t.screen, r);
        r.si = 0x5A5A;
        r.di = 0xA5A5;
        r.carry = 1;
        r.flags = 0x0A97;
        // Function 08h returns the character and attribute in ax, so that result must survive the
        // junk.
        if (function != 0x08) r.ax = 0xDEAD;
        r.bx = 0xBEEF;
        // Function 03h returns the cursor shape in cx and its position in dx; overwriting them
        // would break the cursor readers themselves.
        if (function != 0x03) {
            r.cx = 0xCAFE;
            r.dx = 0xF00D;
        }
    };
}

TEST(ScreenHelpers, ClearScreenSendsOneFormFeed) {
    testhost::test_host t;
    in_plugin(t, [] { term::clear_screen(); });
    // The end_plugin entry is not the helper's: it follows when the body returns.
    EXPECT_EQ(t.call_names(), (std::vector<std::string>{"put_char", "end_plugin"}));
    EXPECT_EQ(t.stream(), "\x0C");
}

TEST(ScreenHelpers, PausePromptSendsItsTextByteForByteAndReadsNoKey) {
    testhost::test_host t;
    // A key is made ready first, so a helper that did read one would take it and leave the queue
    // empty.
    t.type("\r");
    in_plugin(t, [] { term::pause_prompt(); });
    EXPECT_EQ(t.call_names(), (std::vector<std::string>{"print", "end_plugin"}));
    // A hex escape runs on for as long as hex digits follow. Here P, a bracket and a space end the
    // escapes; a word starting with A to F straight after one would be swallowed into it.
    EXPECT_EQ(t.stream(), std::string("\x07Press \x03[Enter]\x07 to continue.\x09"));
    EXPECT_EQ(t.typed.size(), 1u) << "the typed Enter is left for the host";
}

struct register_case {
    const char* operation;
    std::function<void()> run;
    std::string expected;  // the block handed to the BIOS
};

TEST(ScreenHelpers, EachHelperMakesOneBiosCallWithOnlyItsOwnRegisters) {
    std::uint8_t character = 0;
    std::uint8_t attribute = 0;
    // For set_cursor, dx holds row - 1 in the high byte and column - 1 in the low byte, so 3,2
    // gives 0102. With 0,5 the column wraps to FF without borrowing from the row, giving 04FF.
    // With 257,258 the differences 256 and 257 are cut to 00 and 01, giving 0100.
    const std::vector<register_case> cases = {
        {"read_cell", [&] { term::read_cell(&character, &attribute); }, block(0x0800)},
        {"write_cell", [] { term::write_cell(0xE9, 0x9F); }, block(0x09E9, 0x009F, 0x0001)},
        {"cursor_start_line", [] { term::cursor_start_line(); }, block(0x0300)},
        {"cursor_end_line", [] { term::cursor_end_line(); }, block(0x0300)},
        {"set_cursor_shape", [] { term::set_cursor_shape(0x26, 0x07); }, block(0x0100, 0, 0x2607)},
        {"cursor_column", [] { term::cursor_column(); }, block(0x0300)},
        {"cursor_row", [] { term::cursor_row(); }, block(0x0300)},
        {"set_cursor 3,2", [] { term::set_cursor(3, 2); }, block(0x0200, 0, 0, 0x0102)},
        {"set_cursor 80,25", [] { term::set_cursor(80, 25); }, block(0x0200, 0, 0, 0x184F)},
        // Each position byte is its own 8-bit difference.
        {"set_cursor 0,5", [] { term::set_cursor(0, 5); }, block(0x0200, 0, 0, 0x04FF)},
        {"set_cursor 1,0", [] { term::set_cursor(1, 0); }, block(0x0200, 0, 0, 0xFF00)},
        {"set_cursor 257,258", [] { term::set_cursor(257, 258); }, block(0x0200, 0, 0, 0x0100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        // A fresh host per case keeps the call count at two: the priming call and the helper under
        // test.
        testhost::test_host t;
        junk_leaving_bios(t);
        in_plugin(t, [&] {
            term::cursor_column();  // leaves junk in the registers
            c.run();
        });
        auto calls = bios_calls(t);
        // Must stop the test on failure, since the next line indexes the second call.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1], c.expected);
    }
}

// The helpers count columns and rows from 1, the BIOS from 0.
struct position_case {
    std::int16_t column, row;
    std::uint8_t bios_column, bios_row;
};

TEST(ScreenHelpers, SetCursorAndTheReadersAgreeWithTheScreen) {
    const position_case cases[] = {
        {1, 1, 0, 0},
        {80, 25, 79, 24},
        {41, 13, 40, 12},
        {20, 8, 19, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.column << "," << c.row);
        testhost::test_host t;
        std::int16_t column = 0;
        std::int16_t row = 0;
        in_plugin(t, [&] {
            term::set_cursor(c.column, c.row);
            column = term::cursor_column();
            row = term::cursor_row();
        });
        // The screen is checked directly as well, because a setter and readers that were off by
        // the same amount would still agree with one another.
        EXPECT_EQ(t.screen.cursor_column, c.bios_column);
        EXPECT_EQ(t.screen.cursor_row, c.bios_row);
        EXPECT_EQ(column, c.column);
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(bios_calls(t).size(), 3u) << "the column and the row cost one call each";
    }
}

struct shape_case {
    std::uint8_t start, end;
};

TEST(ScreenHelpers, ShapeReadersGiveTheWholeScanLineBytes) {
    const shape_case cases[] = {
        {0x06, 0x07},  // the usual underline
        {0x20, 0x00},  // hidden
        {0x26, 0x07},  // hidden, start line 6 kept
        {0x4B, 0x0C},  // bit 6 set
        {0xE6, 0xFF},  // high bytes read as 0 to 255, never negative
    };
    for (const auto& c : cases) {
        // Widened to int so that the bytes print as numbers and not as characters.
        SCOPED_TRACE(testing::Message() << std::hex << int{c.start} << "/" << int{c.end});
        testhost::test_host t;
        std::int16_t start = -1;
        std::int16_t end = -1;
        in_plugin(t, [&] {
            term::set_cursor_shape(c.start, c.end);
            start = term::cursor_start_line();
            end = term::cursor_end_line();
        });
        EXPECT_EQ(t.screen.cursor_start, c.start);
        EXPECT_EQ(t.screen.cursor_end, c.end);
        // Both sides are compared as int: a sign-extended E6 would arrive as -26 and fail against
        // 230.
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(bios_calls(t).size(), 3u) << "the two scan lines cost one call each";
    }
}

TEST(ScreenHelpers, CellsAreWrittenAndReadAtTheCursorWhichStaysPut) {
    testhost::test_host t;
    // Placed straight into the screen, so reading the corner does not depend on write_cell being
    // right.
    t.screen.cells[0][0] = {'Q', 0x4E};
    std::uint8_t written_character = 0, written_attribute = 0;
    std::uint8_t corner_character = 0, corner_attribute = 0;
    std::int16_t column = 0, row = 0;
    in_plugin(t, [&] {
        term::set_cursor(5, 3);
        term::write_cell(0xE9, 0x9F);
        // The position is taken between the write and the read, so a write that moved the cursor
        // shows up here.
        column = term::cursor_column();
        row = term::cursor_row();
        term::read_cell(&written_character, &written_attribute);
        term::set_cursor(1, 1);
        term::read_cell(&corner_character, &corner_attribute);
    });
    // Cells are indexed by row and then column, both from 0: column 5, row 3 is cells[2][4].
    EXPECT_EQ(t.screen.cells[2][4].character, 0xE9);
    EXPECT_EQ(t.screen.cells[2][4].attribute, 0x9F);
    // A repeat count above 1 in the write would spill into this cell.
    EXPECT_EQ(t.screen.cells[2][5].character, ' ') << "one cell only";
    EXPECT_EQ(t.screen.cells[2][3].character, ' ');
    EXPECT_EQ(column, 5);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(written_character, 0xE9);
    EXPECT_EQ(written_attribute, 0x9F);
    EXPECT_EQ(corner_character, 'Q');
    EXPECT_EQ(corner_attribute, 0x4E);
}

}  // namespace
