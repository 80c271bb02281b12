// SPDX-License-Identifier: MIT
// What a caller types at the host's prompts, byte by byte, apart from the
// line it comes over: a line of text (the name, the city) and a menu key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace door_host {

// One line typed at a prompt, kept in the board's code page (437): printable
// ASCII as it is, a character typed in UTF-8 as its CP437 byte where code
// page 437 has it and as '?' where it has not; up to `longest` characters.
// Backspace and Delete take the last one back, Enter (CR or LF) ends it.
// Every other byte (controls, bytes that are no UTF-8) is dropped. A
// terminal that speaks code page 437 itself (`cp437_terminal`) types its
// letters beyond ASCII as their CP437 bytes, kept and echoed as they are.
class line_editor {
public:
    explicit line_editor(std::size_t longest, bool cp437_terminal = false)
        : longest_(longest), cp437_terminal_(cp437_terminal) {}
    // Takes one byte; the bytes that show it to the caller go into `echo`.
    // True when the byte ended the line.
    bool feed(std::uint8_t byte, std::string& echo);
    // The line without blanks at its ends, in code page 437.
    std::string text() const;
    // Whether a character typed has no CP437 form (it is kept as '?').
    bool has_unshown() const { return unshown_ > 0; }

private:
    std::size_t longest_;
    bool cp437_terminal_;
    std::string typed_;
    std::string missing_;    // per kept character: 1 where it stands for one without a CP437 form
    std::size_t unshown_ = 0;
    char32_t pending_ = 0;   // the UTF-8 character being read
    int still_to_come_ = 0;  // its continuation bytes not yet read
    int length_ = 0;         // its length in bytes
};

// The CP437 byte (0x80 to 0xFF) of a character beyond ASCII; 0 when code
// page 437 has none.
std::uint8_t cp437_byte_of(char32_t character);
// A CP437 text as UTF-8, for a caller's terminal.
std::string cp437_as_utf8(const std::string& text);

// A menu key as a choice: ASCII letters in upper case; any other byte is
// itself, never more than one character.
char menu_choice(std::uint8_t byte);

// Drops the second byte of a line end (the LF or NUL after a CR): what the
// prompts and the menu see of the caller's bytes.
class line_ends {
public:
    // True when `byte` is for the caller's input, false when it ends a line
    // already ended.
    bool keep(std::uint8_t byte);

private:
    bool after_cr_ = false;
};

}  // namespace door_host
