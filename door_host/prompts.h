// SPDX-License-Identifier: MIT
// What a caller types at the host's prompts, byte by byte, apart from the
// line it comes over: a line of text (the name, the city) and a menu key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace door_host {

// One line typed at a prompt: printable ASCII up to `longest` characters,
// Backspace and Delete take the last one back, Enter (CR or LF) ends it.
// Every other byte is dropped.
class line_editor {
public:
    explicit line_editor(std::size_t longest) : longest_(longest) {}
    // Takes one byte; the bytes that show it to the caller go into `echo`.
    // True when the byte ended the line.
    bool feed(std::uint8_t byte, std::string& echo);
    // The line without blanks at its ends.
    std::string text() const;

private:
    std::size_t longest_;
    std::string typed_;
};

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
