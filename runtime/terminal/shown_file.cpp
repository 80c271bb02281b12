// SPDX-License-Identifier: MIT
// Shown files: a text file a menu function shows the caller (ANSI art or
// plain text), sent as it is read and followed on the local screen the way
// an ANSI terminal carries it out.
//
// Whoever can write the system directory chooses what a shown file holds,
// so ANSI art passes only what art uses: its text, CR, LF, tab and
// backspace, and the few CSI sequences the escape reader lets pass
// (colours, cursor moves, erasing, cursor save and restore); every other
// escape sequence is consumed whole and nothing of it is sent.
#include "runtime/terminal/escape_reader.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

using namespace terminal_parts;

namespace {

// ANSI colour -> PC colour, for the SGR of a shown file.
constexpr std::uint8_t pc_colour_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr std::uint8_t end_of_file_byte = 0x1A;  // DOS end of file

}  // namespace

void caller_terminal::file_follow_sgr() {
    const escape_reader& r = shown_file.reader;
    int count = r.parameter_count == 0 ? 1 : r.parameter_count;
    for (int i = 0; i < count; ++i) {
        int p = i < r.parameter_count ? r.parameters[i] : 0;
        if (p == 0) output.pen_attribute = 0x07;
        else if (p == 1) output.pen_attribute = static_cast<std::uint8_t>(output.pen_attribute | 0x08);
        else if (p == 5) output.pen_attribute = static_cast<std::uint8_t>(output.pen_attribute | 0x80);
        else if (p == 22) output.pen_attribute = static_cast<std::uint8_t>(output.pen_attribute & ~0x08);
        else if (p == 25) output.pen_attribute = static_cast<std::uint8_t>(output.pen_attribute & ~0x80);
        else if (p >= 30 && p <= 37) output.pen_attribute = static_cast<std::uint8_t>((output.pen_attribute & 0xF8) | pc_colour_of_ansi[p - 30]);
        else if (p == 39) output.pen_attribute = static_cast<std::uint8_t>((output.pen_attribute & 0xF8) | 0x07);
        else if (p >= 40 && p <= 47) output.pen_attribute = static_cast<std::uint8_t>((output.pen_attribute & 0x8F) | (pc_colour_of_ansi[p - 40] << 4));
        else if (p == 49) output.pen_attribute = static_cast<std::uint8_t>(output.pen_attribute & 0x8F);
    }
}

// A sequence that passed, as an ANSI terminal carries it out on the local
// screen: colours, cursor moves, erasing, save and restore.
void caller_terminal::file_follow_sequence(char final_byte) {
    pc::text_screen& s = mirror_screen();
    const int column = s.cursor_column;
    const int row = s.cursor_row;
    const int last_column = pc::screen_columns - 1;
    const int last_row = pc::screen_rows - 1;
    switch (final_byte) {
        case 'm': file_follow_sgr(); break;
        case 'H':
        case 'f': mirror_set_cursor(shown_file.reader.parameter(1, 1) - 1, shown_file.reader.parameter(0, 1) - 1); break;
        case 'A': mirror_set_cursor(column, row - shown_file.reader.parameter(0, 1)); break;
        case 'B': mirror_set_cursor(column, row + shown_file.reader.parameter(0, 1)); break;
        case 'C': mirror_set_cursor(column + shown_file.reader.parameter(0, 1), row); break;
        case 'D': mirror_set_cursor(column - shown_file.reader.parameter(0, 1), row); break;
        case 'J': {
            int p = shown_file.reader.parameter(0, 0);
            if (p == 0) mirror_erase(row, column, last_row, last_column);
            else if (p == 1) mirror_erase(0, 0, row, column);
            else if (p == 2) mirror_erase(0, 0, last_row, last_column);
            break;
        }
        case 'K': {
            int p = shown_file.reader.parameter(0, 0);
            if (p == 0) mirror_erase(row, column, row, last_column);
            else if (p == 1) mirror_erase(row, 0, row, column);
            else if (p == 2) mirror_erase(row, 0, row, last_column);
            break;
        }
        case 's':
            shown_file.saved_column = column;
            shown_file.saved_row = row;
            break;
        case 'u': mirror_set_cursor(shown_file.saved_column, shown_file.saved_row); break;
        default: break;
    }
}

void caller_terminal::file_text_byte(std::uint8_t c) {
    pc::text_screen& s = mirror_screen();
    if (c == '\n') {
        if (!shown_file.after_cr) emit_byte('\r');
        emit_byte('\n');
        mirror_new_line();
    } else if (c == '\r') {
        emit_byte('\r');
        mirror_set_cursor(0, s.cursor_row);
    } else if (c == '\t') {
        emit_byte('\t');
        mirror_set_cursor((s.cursor_column / 8 + 1) * 8, s.cursor_row);
    } else if (shown_file.ansi_art && c == '\b') {
        emit_byte('\b');
        mirror_set_cursor(s.cursor_column - 1, s.cursor_row);
    } else {
        emit_glyph(c);
        mirror_put(c);
    }
    shown_file.after_cr = c == '\r';
}

// One byte of the file; false at the end of its text. In ANSI art nothing
// of a sequence is sent until it passes whole, and a CR before a sequence
// that is dropped still counts for the LF after it.
bool caller_terminal::file_byte(std::uint8_t c) {
    if (shown_file.ansi_art) {
        const escape_step step = shown_file.reader.read(c);
        if (step.passed) {
            emit(shown_file.reader.sequence(), shown_file.reader.sequence_size());
            shown_file.after_cr = false;
            file_follow_sequence(shown_file.reader.final_byte());
        }
        if (!step.text) return true;
    }
    if (c == end_of_file_byte) return false;  // what follows is no text (a SAUCE record, say)
    file_text_byte(c);
    return true;
}

void caller_terminal::file_begin(bool ansi_art) {
    shown_file = shown_file_part{};
    shown_file.ansi_art = ansi_art;
    // ANSI art may change the caller's colours from its first byte on: a
    // way out in the middle of it resets them too.
    if (ansi_art && !output.text_only) signals.colours_sent = 1;
    if (output.send_changes) shadow.raw_begin(pen_in_force());
    else send_pen();
}

bool caller_terminal::file_bytes(const char* bytes, std::size_t count) {
    const std::uint64_t mark = output_mark();
    bool more = true;
    for (std::size_t i = 0; i < count; ++i) {
        if (!file_byte(static_cast<std::uint8_t>(bytes[i]))) {
            more = false;
            break;
        }
    }
    after_output(mark, false);
    return more && !line.lost;
}

void caller_terminal::file_end() {
    // The file may have left any colour on the caller's terminal.
    if (shown_file.ansi_art && !output.text_only) {
        forget_pen();
        signals.colours_sent = 1;
    }
    shown_file = shown_file_part{};
    if (output.send_changes) shadow.raw_end();
}

}  // namespace runtime
