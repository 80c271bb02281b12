// SPDX-License-Identifier: MIT
// The pop-up box: a framed one-line message drawn over the local screen for
// a while and then taken away, leaving the cells and the cursor as they were.
//
// The cells under the box are saved one by one into a block from the host,
// two bytes a cell (character, then attribute), top row first and each row
// from left to right; the restore walks them in the same order.
#include "plugins/viewer/term/screen.h"

#include "host/host.h"

namespace term {

namespace {

constexpr std::uint8_t box_attribute = 0x1F;  // bright white on blue
constexpr std::uint8_t hidden_start_line = 0x20;
constexpr std::uint16_t box_rows = 3;
constexpr std::uint16_t bytes_per_cell = 2;
constexpr std::uint16_t frame_columns = 4;  // frame and one blank on each side

// The frame's characters (code page 437 double lines) by row: left corner or
// edge, the run between, right corner or edge.
struct frame_row {
    std::uint8_t left;
    std::uint8_t inner;
    std::uint8_t right;
};

constexpr frame_row top_row = {0xC9, 0xCD, 0xBB};
constexpr frame_row middle_row = {0xBA, 0x20, 0xBA};
constexpr frame_row bottom_row = {0xC8, 0xCD, 0xBC};

// The largest block the host's allocator is asked for: its size is a 16-bit
// count.
constexpr std::size_t largest_block = 0xFFFF;

std::int16_t offset_by(std::int16_t start, std::uint16_t offset) { return static_cast<std::int16_t>(start + offset); }

// The character of the box at `column` (0 to width - 1) of box row `row`.
// The middle row holds the text from its third column on, each byte shown as
// its glyph, whatever it is.
std::uint8_t box_character(std::uint16_t row, std::uint16_t column, std::uint16_t width, const char* text) {
    const frame_row& frame = row == 0 ? top_row : row == 1 ? middle_row : bottom_row;
    if (column == 0) return frame.left;
    if (column == width - 1) return frame.right;
    if (row == 1 && column >= 2 && column <= width - 3) return static_cast<std::uint8_t>(text[column - 2]);
    return frame.inner;
}

}  // namespace

void popup_box(std::int16_t column, std::int16_t row, std::uint32_t duration, const char* text) {
    const auto start_line = static_cast<std::uint8_t>(cursor_start_line());
    const auto end_line = static_cast<std::uint8_t>(cursor_end_line());
    set_cursor_shape(hidden_start_line, 0);
    const std::int16_t noted_column = cursor_column();
    const std::int16_t noted_row = cursor_row();

    // The save area must fit a 16-bit size. A text too long for that (more
    // than ten thousand characters, far wider than any screen) gets no box,
    // just as when the host has no memory: a size cut to 16 bits would give
    // a block smaller than the cells saved into it.
    const std::size_t length = host::str_length(text);
    const std::size_t cells = box_rows * (length + frame_columns);
    std::uint8_t* saved = nullptr;
    std::uint16_t width = 0;
    if (length <= largest_block && cells <= largest_block / bytes_per_cell) {
        width = static_cast<std::uint16_t>(length + frame_columns);
        const auto size = static_cast<std::uint16_t>(bytes_per_cell * box_rows * width);
        saved = static_cast<std::uint8_t*>(host::mem_alloc(size));
    }

    if (saved != nullptr) {
        std::size_t at = 0;
        for (std::uint16_t r = 0; r < box_rows; ++r) {
            for (std::uint16_t c = 0; c < width; ++c) {
                set_cursor(offset_by(column, c), offset_by(row, r));
                read_cell(&saved[at], &saved[at + 1]);
                at += bytes_per_cell;
            }
        }

        for (std::uint16_t r = 0; r < box_rows; ++r) {
            for (std::uint16_t c = 0; c < width; ++c) {
                set_cursor(offset_by(column, c), offset_by(row, r));
                write_cell(box_character(r, c, width, text), box_attribute);
            }
        }

        host::delay(duration);

        at = 0;
        for (std::uint16_t r = 0; r < box_rows; ++r) {
            for (std::uint16_t c = 0; c < width; ++c) {
                set_cursor(offset_by(column, c), offset_by(row, r));
                write_cell(saved[at], saved[at + 1]);
                at += bytes_per_cell;
            }
        }
        host::mem_free(saved);
    }

    set_cursor(noted_column, noted_row);
    set_cursor_shape(start_line, end_line);
}

}  // namespace term
