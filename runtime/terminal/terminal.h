// SPDX-License-Identifier: MIT
// The caller's terminal as the rest of the runtime uses it: the line to the
// caller, the host's output stream translated for an ANSI terminal, keys,
// shown files, and raw mode with its hand-back on every way out. Its pieces
// are the files of runtime/terminal/ (see terminal.cpp for the list).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/video.h"
#include "runtime/settings.h"

namespace runtime {

// Raw mode when the input is a terminal; installs the hand-back on every way
// out. The caller's line is standard input and output unless other
// descriptors are given.
void terminal_open(const settings& s, int input_fd = 0, int output_fd = 1);
void terminal_close();                  // gives the terminal back as it was; safe to call twice
// The host's output stream: colour codes, clear screen, new line, the hold
// byte and code page 437 text, translated for the caller's terminal and
// mirrored onto the local screen.
void terminal_print(const char* bytes, std::size_t count);
void terminal_goto(std::int16_t column, std::int16_t row);
void terminal_set_attribute(std::uint8_t attribute);
// Non-blocking input: the next byte, or -1 when none is there. End of input
// or a hang-up is carrier loss (see terminal_line_lost).
int terminal_get_byte();
bool terminal_byte_waiting();
// Waits up to `milliseconds` for input on the caller's line; true when a
// byte is there. Output is flushed first.
bool terminal_wait_input(int milliseconds);
// Waits `milliseconds` whatever comes in meanwhile; a hang-up (carrier
// loss) or a signal ends it early. Output is flushed first.
void terminal_sleep(int milliseconds);
// Waits `milliseconds` whatever comes in or happens on the line; a signal
// does not shorten it. Output is flushed and the local screen written first.
void terminal_pause(int milliseconds);
// How many input bytes were taken from the line so far (keys read, bytes
// the hold consumed): a change tells that the input waiting may differ.
std::uint64_t terminal_bytes_taken();
void terminal_flush();
// The caller is gone (carrier loss): the line refused output, ended or hung
// up. The terminal records it and returns; from then on nothing more is
// sent or read, and the plug-in is ended by the service that noticed it.
bool terminal_line_lost();
// How long a socket line may take no byte at all before the caller counts
// as gone (carrier loss); 60 seconds unless set.
void terminal_set_stall_limit(int milliseconds);
// What went out on the caller's line since terminal_open: write calls and
// bytes, as the line took them.
struct line_counts {
    std::uint64_t writes = 0;
    std::uint64_t bytes = 0;
};
line_counts terminal_line_counts();
// Shows a changed local-screen cell on the operator's console (when the
// caller's terminal is the console), leaving the caller's cursor and colour
// as they were. Column and row count from 0, as the local screen does.
// Cells shown one after another along a row go out as one run, before
// anything else is sent.
void console_show_cell(int column, int row, pc::cell c);
// A text file shown to the caller by a menu function, given in pieces as it
// is read: new lines are sent as CR LF, the text ends at a DOS end-of-file
// byte (1Ah). With `ansi_art` the escape sequences that art uses (colours,
// cursor moves, erasing, cursor save and restore) reach the caller and are
// followed on the local screen, and every other sequence is dropped whole;
// otherwise control bytes are shown as harmless glyphs. Returns false once
// the end-of-file byte was met or the line is lost.
void terminal_file_begin(bool ansi_art);
bool terminal_file_bytes(const char* bytes, std::size_t count);
void terminal_file_end();

}  // namespace runtime
