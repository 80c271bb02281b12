// SPDX-License-Identifier: MIT
// Screen helpers: the caller's screen through the host's output, and the
// local screen through the BIOS video services, one cell at a time.
#pragma once

#include <cstdint>

namespace term {

void clear_screen();
void pause_prompt();

void read_cell(std::uint8_t* character, std::uint8_t* attribute);
void write_cell(std::uint8_t character, std::uint8_t attribute);
std::int16_t cursor_start_line();
std::int16_t cursor_end_line();
void set_cursor_shape(std::uint8_t start_line, std::uint8_t end_line);
std::int16_t cursor_column();
std::int16_t cursor_row();
void set_cursor(std::int16_t column, std::int16_t row);

// Shows `text` in a framed box with its top-left corner at (column, row) on
// the local screen for `duration`, then puts the screen and cursor back.
void popup_box(std::int16_t column, std::int16_t row, std::uint32_t duration, const char* text);

}  // namespace term
