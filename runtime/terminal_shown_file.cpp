// Shown files: a text file a menu function shows the caller (ANSI art or
// plain text), sent as it is read and followed on the local screen the way
// an ANSI terminal carries it out.
#include "runtime/terminal_parts.h"

namespace runtime {

namespace terminal_parts {

namespace {

// ANSI colour -> PC colour, for the SGR of a shown file.
constexpr std::uint8_t pc_colour_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct file_state {
    bool ansi_art = false;
    bool after_cr = false;
    enum { text, escape, sequence } mode = text;
    int parameters[16] = {};
    int parameter_count = 0;
    bool private_sequence = false;
    int saved_column = 0;
    int saved_row = 0;
};
file_state shown_file;

int parameter(int index, int fallback) {
    if (index >= shown_file.parameter_count || shown_file.parameters[index] == 0) return fallback;
    return shown_file.parameters[index];
}

void follow_sgr() {
    int count = shown_file.parameter_count == 0 ? 1 : shown_file.parameter_count;
    for (int i = 0; i < count; ++i) {
        int p = i < shown_file.parameter_count ? shown_file.parameters[i] : 0;
        if (p == 0) pen_attribute = 0x07;
        else if (p == 1) pen_attribute = static_cast<std::uint8_t>(pen_attribute | 0x08);
        else if (p == 5) pen_attribute = static_cast<std::uint8_t>(pen_attribute | 0x80);
        else if (p == 22) pen_attribute = static_cast<std::uint8_t>(pen_attribute & ~0x08);
        else if (p == 25) pen_attribute = static_cast<std::uint8_t>(pen_attribute & ~0x80);
        else if (p >= 30 && p <= 37) pen_attribute = static_cast<std::uint8_t>((pen_attribute & 0xF8) | pc_colour_of_ansi[p - 30]);
        else if (p == 39) pen_attribute = static_cast<std::uint8_t>((pen_attribute & 0xF8) | 0x07);
        else if (p >= 40 && p <= 47) pen_attribute = static_cast<std::uint8_t>((pen_attribute & 0x8F) | (pc_colour_of_ansi[p - 40] << 4));
        else if (p == 49) pen_attribute = static_cast<std::uint8_t>(pen_attribute & 0x8F);
    }
}

// An escape sequence of a shown file, as an ANSI terminal carries it out:
// colours, cursor moves and erasing; others leave the local screen alone.
void follow_sequence(char final_byte) {
    if (shown_file.private_sequence) return;
    pc::text_screen& s = local_screen();
    const int column = s.cursor_column;
    const int row = s.cursor_row;
    const int last_column = pc::screen_columns - 1;
    const int last_row = pc::screen_rows - 1;
    switch (final_byte) {
        case 'm': follow_sgr(); break;
        case 'H':
        case 'f': mirror_set_cursor(parameter(1, 1) - 1, parameter(0, 1) - 1); break;
        case 'A': mirror_set_cursor(column, row - parameter(0, 1)); break;
        case 'B': mirror_set_cursor(column, row + parameter(0, 1)); break;
        case 'C': mirror_set_cursor(column + parameter(0, 1), row); break;
        case 'D': mirror_set_cursor(column - parameter(0, 1), row); break;
        case 'J': {
            int p = shown_file.parameter_count > 0 ? shown_file.parameters[0] : 0;
            if (p == 0) mirror_erase(row, column, last_row, last_column);
            else if (p == 1) mirror_erase(0, 0, row, column);
            else if (p == 2) mirror_erase(0, 0, last_row, last_column);
            break;
        }
        case 'K': {
            int p = shown_file.parameter_count > 0 ? shown_file.parameters[0] : 0;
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

// A byte inside an escape sequence of ANSI art: sent as it is and followed.
void sequence_byte(std::uint8_t c) {
    emit_byte(static_cast<char>(c));
    if (shown_file.mode == file_state::escape) {
        if (c == '[') {
            shown_file.mode = file_state::sequence;
            shown_file.parameter_count = 0;
            for (int& p : shown_file.parameters) p = 0;
            shown_file.private_sequence = false;
        } else {
            shown_file.mode = file_state::text;
        }
        return;
    }
    if (c >= '0' && c <= '9') {
        if (shown_file.parameter_count == 0) shown_file.parameter_count = 1;
        int& p = shown_file.parameters[shown_file.parameter_count - 1];
        if (p < 10000) p = p * 10 + (c - '0');
    } else if (c == ';') {
        if (shown_file.parameter_count == 0) shown_file.parameter_count = 1;
        if (shown_file.parameter_count < 16) shown_file.parameters[shown_file.parameter_count++] = 0;
    } else if (c >= 0x3C && c <= 0x3F) {
        shown_file.private_sequence = true;
    } else if (c >= 0x40 && c <= 0x7E) {
        follow_sequence(static_cast<char>(c));
        shown_file.mode = file_state::text;
    }
    // intermediate bytes (20h to 2Fh) change nothing here
}

void file_text_byte(std::uint8_t c) {
    pc::text_screen& s = local_screen();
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
    } else if (shown_file.ansi_art && c == 0x1B) {
        emit_byte('\x1b');
        shown_file.mode = file_state::escape;
    } else if (shown_file.ansi_art && c == '\b') {
        emit_byte('\b');
        mirror_set_cursor(s.cursor_column - 1, s.cursor_row);
    } else if (shown_file.ansi_art && c == 0x07) {
        emit_byte('\a');
    } else {
        emit_glyph(c);
        mirror_put(c);
    }
    shown_file.after_cr = c == '\r';
}

}  // namespace

}  // namespace terminal_parts

using namespace terminal_parts;

void terminal_file_begin(bool ansi_art) {
    shown_file = file_state{};
    shown_file.ansi_art = ansi_art;
    // ANSI art may change the caller's colours from its first byte on: a
    // way out in the middle of it resets them too.
    if (ansi_art) colours_sent = 1;
    if (send_changes) shadow_raw_begin(pen_in_force());
    else send_pen();
}

bool terminal_file_bytes(const char* bytes, std::size_t count) {
    std::size_t used_before = out_used;
    bool more = true;
    for (std::size_t i = 0; i < count; ++i) {
        auto c = static_cast<std::uint8_t>(bytes[i]);
        if (shown_file.mode != file_state::text) {
            sequence_byte(c);
            continue;
        }
        if (c == 0x1A) {  // DOS end of file; what follows is no text (a SAUCE record, say)
            more = false;
            break;
        }
        file_text_byte(c);
    }
    after_output(used_before, false);
    return more && !line_lost;
}

void terminal_file_end() {
    // The file may have left any colour on the caller's terminal.
    if (shown_file.ansi_art) {
        forget_pen();
        colours_sent = 1;
    }
    shown_file = file_state{};
    if (send_changes) shadow_raw_end();
}

}  // namespace runtime
