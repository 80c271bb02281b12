// SPDX-License-Identifier: MIT
// The pop-up box on the emulated local screen: what it draws, the order and
// number of its BIOS calls, and that the screen and cursor come back.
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

void in_plugin(testhost::test_host& t, std::function<void()> f) {
    ASSERT_TRUE(t.run_body(std::move(f)));
}

// A screen where neighbouring cells differ in character and attribute, so
// that a cell saved or restored at the wrong place shows.
void paint_pattern(pc::text_screen& s) {
    for (int r = 0; r < pc::screen_rows; ++r)
        for (int c = 0; c < pc::screen_columns; ++c)
            s.cells[r][c] = {static_cast<std::uint8_t>(0x21 + (r * pc::screen_columns + c) % 0xDD),
                             static_cast<std::uint8_t>(r * 16 + c)};
}

bool same_cells(const pc::text_screen& a, const pc::text_screen& b) {
    for (int r = 0; r < pc::screen_rows; ++r)
        for (int c = 0; c < pc::screen_columns; ++c)
            if (a.cells[r][c].character != b.cells[r][c].character ||
                a.cells[r][c].attribute != b.cells[r][c].attribute)
                return false;
    return true;
}

// The box's three rows of characters for a text.
std::vector<std::string> box_image(const std::string& text) {
    const std::size_t inner = text.size() + 2;
    return {"\xC9" + std::string(inner, '\xCD') + "\xBB", "\xBA " + text + " \xBA",
            "\xC8" + std::string(inner, '\xCD') + "\xBC"};
}

// Every cell of `during` is the box's (attribute 1Fh) inside the box with its
// top-left corner at 1-based (column, row), and the original elsewhere.
void expect_box_over(const pc::text_screen& during, const pc::text_screen& original, int column, int row,
                     const std::string& text) {
    const auto image = box_image(text);
    for (int r = 0; r < pc::screen_rows; ++r) {
        for (int c = 0; c < pc::screen_columns; ++c) {
            const int box_row = r - (row - 1);
            const int box_column = c - (column - 1);
            const bool inside = box_row >= 0 && box_row < 3 && box_column >= 0 &&
                                box_column < static_cast<int>(image[0].size());
            const pc::cell want =
                inside ? pc::cell{static_cast<std::uint8_t>(image[box_row][box_column]), 0x1F} : original.cells[r][c];
            const pc::cell got = during.cells[r][c];
            ASSERT_TRUE(got.character == want.character && got.attribute == want.attribute)
                << "cell at column " << c + 1 << ", row " << r + 1 << ": " << int{got.character} << "/"
                << int{got.attribute} << " instead of " << int{want.character} << "/" << int{want.attribute};
        }
    }
}

// Every call as a line: BIOS calls with their whole input block, the memory
// and wait services with their numbers.
std::vector<std::string> trace(const testhost::test_host& t) {
    std::vector<std::string> lines;
    for (const auto& c : t.calls) {
        if (c.service == host::service_call_interrupt) {
            lines.push_back(testhost::test_host::registers_in(c));
        } else if (c.service == host::service_mem_alloc || c.service == host::service_delay) {
            lines.push_back(c.name + " " + std::to_string(c.numbers[0]));
        } else if (c.name != "end_plugin") {
            lines.push_back(c.name);
        }
    }
    return lines;
}

std::string block(std::uint16_t ax, std::uint16_t bx = 0, std::uint16_t cx = 0, std::uint16_t dx = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "10: %04X %04X %04X %04X 0000 0000 0000 0000", ax, bx, cx, dx);
    return text;
}
std::string read_cursor() { return block(0x0300); }
std::string set_shape(std::uint8_t start, std::uint8_t end) { return block(0x0100, 0, host::make_word(start, end)); }
std::string place(int column, int row) {
    return block(0x0200, 0, 0,
                 host::make_word(static_cast<std::uint8_t>(row - 1), static_cast<std::uint8_t>(column - 1)));
}
std::string read_cell() { return block(0x0800); }
std::string write_cell(std::uint8_t character, std::uint8_t attribute) {
    return block(host::make_word(0x09, character), attribute, 1);
}

std::size_t count_bios_calls(const testhost::test_host& t) { return t.calls_of(host::service_call_interrupt).size(); }

constexpr std::uint32_t long_duration = 0x12345;  // more than 16 bits

struct box_case {
    const char* name;
    std::int16_t column, row;
    std::string text;
    std::uint8_t cursor_column, cursor_row;  // 0-based, as the BIOS keeps them
    std::uint8_t shape_start, shape_end;
};

TEST(PopupBox, DrawsItsFrameAndTextThenPutsEveryCellAndTheCursorBack) {
    const box_case cases[] = {
        {"empty text", 10, 5, "", 0, 0, 0x06, 0x07},
        {"29 characters at 20,8", 20, 8, "The quick brown fox jumps ove", 44, 17, 0x26, 0x07},
        {"control and high bytes shown as glyphs", 1, 1, "\x01\x07\x09\x0A\x0D\x1B\x7F\x80\xE9\xFF", 79, 24, 0x4B,
         0x0C},
        {"a whole screen line at the bottom", 1, 23, std::string(38, 'x') + std::string(38, 'y'), 5, 5, 0x20, 0x00},
        {"against the right edge", 47, 1, "ending in column eighty, row 3", 12, 0, 0xE6, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::test_host t;
        paint_pattern(t.screen);
        t.screen.cursor_column = c.cursor_column;
        t.screen.cursor_row = c.cursor_row;
        t.screen.cursor_start = c.shape_start;
        t.screen.cursor_end = c.shape_end;
        const pc::text_screen original = t.screen;

        // What the local screen shows during the wait; then something else
        // writes over the box, which the restore must not keep.
        pc::text_screen during;
        t.on_call = [&](const testhost::call& call) {
            if (call.service != host::service_delay) return;
            during = t.screen;
            for (int r = c.row - 1; r < c.row + 2; ++r)
                for (int col = c.column - 1; col < c.column - 1 + static_cast<int>(c.text.size()) + 4; ++col)
                    t.screen.cells[r][col] = {'#', 0x70};
        };
        in_plugin(t, [&] { term::popup_box(c.column, c.row, long_duration, c.text.c_str()); });

        const std::size_t width = c.text.size() + 4;
        expect_box_over(during, original, c.column, c.row, c.text);
        EXPECT_EQ(during.cursor_start, 0x20) << "hidden during the wait";
        EXPECT_EQ(during.cursor_end, 0x00);

        EXPECT_TRUE(same_cells(t.screen, original));
        EXPECT_EQ(t.screen.cursor_column, c.cursor_column);
        EXPECT_EQ(t.screen.cursor_row, c.cursor_row);
        EXPECT_EQ(t.screen.cursor_start, c.shape_start);
        EXPECT_EQ(t.screen.cursor_end, c.shape_end);

        EXPECT_EQ(count_bios_calls(t), 18 * width + 7);
        auto allocations = t.calls_of(host::service_mem_alloc);
        ASSERT_EQ(allocations.size(), 1u);
        EXPECT_EQ(allocations[0].numbers[0], static_cast<std::int64_t>(6 * width));
        auto frees = t.calls_of(host::service_mem_free);
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].numbers, (std::vector<std::int64_t>{static_cast<std::int64_t>(6 * width)}));
        EXPECT_EQ(t.blocks_in_use(), 0);
        auto delays = t.calls_of(host::service_delay);
        ASSERT_EQ(delays.size(), 1u);
        EXPECT_EQ(delays[0].numbers[0], long_duration);
    }
}

// The whole conversation of one small box: the shape noted, the cursor
// hidden, its place noted, the cells saved, drawn, waited on, restored, the
// block freed, the cursor put back and its shape last.
TEST(PopupBox, CallsTheBiosInItsOrderWithAFreshBlockEachTime) {
    testhost::test_host t;
    paint_pattern(t.screen);
    t.screen.cursor_column = 10;
    t.screen.cursor_row = 2;
    t.screen.cursor_start = 0x06;
    t.screen.cursor_end = 0x07;
    const pc::text_screen original = t.screen;
    in_plugin(t, [] { term::popup_box(3, 4, long_duration, "a"); });

    const auto image = box_image("a");
    std::vector<std::string> expected = {
        read_cursor(), read_cursor(), set_shape(0x20, 0x00), read_cursor(), read_cursor(), "str_length", "mem_alloc 30",
    };
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 5; ++c) {
            expected.push_back(place(3 + c, 4 + r));
            expected.push_back(read_cell());
        }
    }
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 5; ++c) {
            expected.push_back(place(3 + c, 4 + r));
            expected.push_back(write_cell(static_cast<std::uint8_t>(image[r][c]), 0x1F));
        }
    }
    expected.push_back("delay " + std::to_string(long_duration));
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 5; ++c) {
            const pc::cell saved = original.cells[4 - 1 + r][3 - 1 + c];
            expected.push_back(place(3 + c, 4 + r));
            expected.push_back(write_cell(saved.character, saved.attribute));
        }
    }
    expected.push_back("mem_free");
    expected.push_back(place(11, 3));
    expected.push_back(set_shape(0x06, 0x07));
    EXPECT_EQ(trace(t), expected);
}

TEST(PopupBox, WithoutMemoryDrawsNothingWaitsNotAndPutsTheCursorBack) {
    testhost::test_host t;
    paint_pattern(t.screen);
    t.screen.cursor_column = 10;
    t.screen.cursor_row = 2;
    t.screen.cursor_start = 0x26;
    t.screen.cursor_end = 0x07;
    const pc::text_screen original = t.screen;
    t.fail(host::service_mem_alloc, 1);
    in_plugin(t, [] { term::popup_box(3, 4, long_duration, "a"); });

    EXPECT_EQ(trace(t), (std::vector<std::string>{read_cursor(), read_cursor(), set_shape(0x20, 0x00), read_cursor(),
                                                  read_cursor(), "str_length", "mem_alloc 30", place(11, 3),
                                                  set_shape(0x26, 0x07)}));
    EXPECT_TRUE(same_cells(t.screen, original));
    EXPECT_EQ(t.screen.cursor_column, 10);
    EXPECT_EQ(t.screen.cursor_row, 2);
    EXPECT_EQ(t.screen.cursor_start, 0x26);
    EXPECT_EQ(t.screen.cursor_end, 0x07);
}

// The save block's size is a 16-bit count. The widest box whose cells fit
// one is shown; one column more would need 65538 bytes, which cut to 16 bits
// is a 2-byte block under 65538 bytes of saved cells: that box is not shown,
// as when the host has no memory.
TEST(PopupBox, NeverAsksForABlockBeyondSixteenBits) {
    struct size_case {
        std::size_t length;
        bool shown;
    };
    const size_case cases[] = {{10918, true}, {10919, false}, {65533, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        testhost::test_host t;
        t.call_limit = 250000;
        paint_pattern(t.screen);
        t.screen.cursor_column = 7;
        t.screen.cursor_row = 9;
        const pc::text_screen original = t.screen;
        const std::string text(c.length, 'z');
        in_plugin(t, [&] { term::popup_box(1, 1, 500, text.c_str()); });

        auto allocations = t.calls_of(host::service_mem_alloc);
        if (c.shown) {
            ASSERT_EQ(allocations.size(), 1u);
            EXPECT_EQ(allocations[0].numbers[0], 65532);
            EXPECT_EQ(count_bios_calls(t), 18 * (c.length + 4) + 7);
        } else {
            EXPECT_TRUE(allocations.empty());
            EXPECT_TRUE(t.calls_of(host::service_delay).empty());
            EXPECT_EQ(count_bios_calls(t), 7u);
        }
        EXPECT_EQ(t.blocks_in_use(), 0);
        EXPECT_TRUE(same_cells(t.screen, original));
        EXPECT_EQ(t.screen.cursor_column, 7);
        EXPECT_EQ(t.screen.cursor_row, 9);
        EXPECT_EQ(t.screen.cursor_start, 0x06);
        EXPECT_EQ(t.screen.cursor_end, 0x07);
    }
}

}  // namespace
