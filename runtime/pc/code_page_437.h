// SPDX-License-Identifier: MIT
// Code page 437, the PC's character set: what each byte looks like, as
// Unicode, and its UTF-8 form for terminals that take UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace runtime {

// The glyph of a byte; the control range gives the glyphs the PC's
// character generator draws for it, and byte 0 is a blank.
char32_t cp437_character(std::uint8_t byte);

// The byte as a terminal that shows only plain ASCII text gets it: printable
// ASCII as it is; the box-drawing characters as '-', '|' and '+'; accented
// and Greek letters as their nearest plain letter; byte 0 and the no-break
// space as a blank; everything else (the control range's glyphs, shades,
// blocks, symbols) as '?'. Never a control byte.
char cp437_plain(std::uint8_t byte);

// Appends the UTF-8 form of a character.
void append_utf8(std::string& text, char32_t character);

// Writes the UTF-8 form of a character into `bytes`; returns its length (1 to 4).
int utf8_encode(char32_t character, char bytes[4]);

}  // namespace runtime
