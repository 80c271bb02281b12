// SPDX-License-Identifier: MIT
// Screen helpers. clear_screen and pause_prompt go to the caller's terminal
// through the host's output; the cell and cursor helpers act on the local
// screen through the BIOS video services (interrupt 10h), display page 0.
//
// Every helper fills a register block of its own, setting only the
// registers its BIOS function takes, and makes exactly one BIOS call, so
// nothing a previous call returned can leak into the next one.
#include "plugins/viewer/term/screen.h"

#include "host/host.h"

namespace term {

namespace {

constexpr std::uint8_t video_interrupt = 0x10;

constexpr std::uint8_t set_cursor_shape_function = 0x01;
constexpr std::uint8_t set_cursor_function = 0x02;
constexpr std::uint8_t read_cursor_function = 0x03;
constexpr std::uint8_t read_cell_function = 0x08;
constexpr std::uint8_t write_cell_function = 0x09;

constexpr std::uint8_t display_page = 0;

// One BIOS video call with the block as its input and output.
void bios_video(host::register_block& r) { host::call_interrupt(video_interrupt, &r, &r); }

// Reads the cursor's position and shape: CH start line, CL end line, DH
// row, DL column (the last two 0-based).
host::register_block read_cursor() {
    host::register_block r;
    r.ax = host::make_word(read_cursor_function, 0);
    r.bx = host::make_word(display_page, 0);
    bios_video(r);
    return r;
}

}  // namespace

void clear_screen() { host::put_char(host::clear_screen_code); }

// The prompt ends with the hold byte: the host holds the output there until
// the caller goes on. Nothing is read here.
void pause_prompt() { host::print("\x07Press \x03[Enter]\x07 to continue.\x09"); }

void read_cell(std::uint8_t* character, std::uint8_t* attribute) {
    host::register_block r;
    r.ax = host::make_word(read_cell_function, 0);
    r.bx = host::make_word(display_page, 0);
    bios_video(r);
    *character = host::low_byte(r.ax);
    *attribute = host::high_byte(r.ax);
}

void write_cell(std::uint8_t character, std::uint8_t attribute) {
    host::register_block r;
    r.ax = host::make_word(write_cell_function, character);
    r.bx = host::make_word(display_page, attribute);
    r.cx = 1;  // one cell
    bios_video(r);
}

std::int16_t cursor_start_line() { return host::high_byte(read_cursor().cx); }

std::int16_t cursor_end_line() { return host::low_byte(read_cursor().cx); }

void set_cursor_shape(std::uint8_t start_line, std::uint8_t end_line) {
    host::register_block r;
    r.ax = host::make_word(set_cursor_shape_function, 0);
    r.cx = host::make_word(start_line, end_line);
    bios_video(r);
}

// The BIOS counts from 0; the helpers count from 1.
std::int16_t cursor_column() { return static_cast<std::int16_t>(host::low_byte(read_cursor().dx) + 1); }

std::int16_t cursor_row() { return static_cast<std::int16_t>(host::high_byte(read_cursor().dx) + 1); }

void set_cursor(std::int16_t column, std::int16_t row) {
    // Each position byte is its own 8-bit difference, so a column of 0
    // gives DL = FFh without touching DH.
    const auto bios_column = static_cast<std::uint8_t>(column - 1);
    const auto bios_row = static_cast<std::uint8_t>(row - 1);
    host::register_block r;
    r.ax = host::make_word(set_cursor_function, 0);
    r.bx = host::make_word(display_page, 0);
    r.dx = host::make_word(bios_row, bios_column);
    bios_video(r);
}

}  // namespace term
