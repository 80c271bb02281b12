// Shown files: a text file a menu function shows the caller (ANSI art or
// plain text), sent as it is read and followed on the local screen the way
// an ANSI terminal carries it out.
//
// Whoever can write the system directory chooses what a shown file holds,
// so ANSI art passes only what art uses: its text, CR, LF, tab and
// backspace, and CSI sequences whose parameters are digits and ';' only and
// whose final byte is one of
//   m          colours
//   A B C D    cursor up, down, right, left
//   H f        cursor to a place
//   J K        erase in the screen, in the line
//   s u        save and restore the cursor
// Every other escape sequence (OSC, DCS, APC, PM and SOS strings, private
// modes such as ESC[?1049h, ESC c, character set choices, ...) is consumed
// whole and nothing of it is sent. A control byte inside a sequence ends
// the sequence, which is dropped, and then counts as it would in the text;
// the BEL or ESC \ that closes a string belongs to the string.
#include "runtime/terminal/parts.h"

namespace runtime {

namespace terminal_parts {

namespace {

// ANSI colour -> PC colour, for the SGR of a shown file.
constexpr std::uint8_t pc_colour_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr std::uint8_t escape_byte = 0x1B;
constexpr std::uint8_t bell_byte = 0x07;
constexpr std::uint8_t delete_byte = 0x7F;
constexpr std::uint8_t end_of_file_byte = 0x1A;  // DOS end of file

// The final bytes of the CSI sequences that pass.
constexpr char passed_finals[] = "mABCDHfJKsu";

// The longest CSI sequence that passes, ESC and final byte included; art
// needs a few dozen bytes at most. A longer one is dropped.
constexpr std::size_t longest_sequence = 64;

struct file_state {
    bool ansi_art = false;
    bool after_cr = false;
    enum {
        text,
        escape,               // after ESC
        escape_intermediate,  // ESC and bytes 20h to 2Fh: until a final byte
        sequence,             // a CSI sequence, gathered in `held`
        control_string,       // OSC, DCS, APC, PM or SOS: until BEL or ESC '\'
        control_string_escape,
    } mode = text;
    char held[longest_sequence] = {};
    std::size_t held_used = 0;
    bool passes = true;  // the sequence gathered may pass, as far as it came
    bool intermediate_seen = false;
    int parameters[16] = {};
    int parameter_count = 0;
    int saved_column = 0;
    int saved_row = 0;
};
file_state shown_file;

bool is_control(std::uint8_t c) { return c < 0x20 || c == delete_byte; }

bool passed_final(std::uint8_t c) {
    for (const char* f = passed_finals; *f != '\0'; ++f)
        if (static_cast<std::uint8_t>(*f) == c) return true;
    return false;
}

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

// A sequence that passed, as an ANSI terminal carries it out on the local
// screen: colours, cursor moves, erasing, save and restore.
void follow_sequence(char final_byte) {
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

void begin_sequence() {
    shown_file.mode = file_state::sequence;
    shown_file.held[0] = '\x1b';
    shown_file.held[1] = '[';
    shown_file.held_used = 2;
    shown_file.passes = true;
    shown_file.intermediate_seen = false;
    shown_file.parameter_count = 0;
    for (int& p : shown_file.parameters) p = 0;
}

// A byte of a CSI sequence. True when the sequence goes on.
bool sequence_byte(std::uint8_t c) {
    if (shown_file.held_used < sizeof shown_file.held) shown_file.held[shown_file.held_used++] = static_cast<char>(c);
    else shown_file.passes = false;
    if (c >= '0' && c <= '9') {
        if (shown_file.parameter_count == 0) shown_file.parameter_count = 1;
        int& p = shown_file.parameters[shown_file.parameter_count - 1];
        if (p < 10000) p = p * 10 + (c - '0');
        if (shown_file.intermediate_seen) shown_file.passes = false;
        return true;
    }
    if (c == ';') {
        if (shown_file.parameter_count == 0) shown_file.parameter_count = 1;
        if (shown_file.parameter_count < 16) shown_file.parameters[shown_file.parameter_count++] = 0;
        if (shown_file.intermediate_seen) shown_file.passes = false;
        return true;
    }
    if (c >= 0x3A && c <= 0x3F) {  // ':' and the private markers '<' '=' '>' '?'
        shown_file.passes = false;
        return true;
    }
    if (c >= 0x20 && c <= 0x2F) {  // intermediate bytes
        shown_file.intermediate_seen = true;
        shown_file.passes = false;
        return true;
    }
    // The final byte.
    if (shown_file.passes && passed_final(c)) {
        emit(shown_file.held, shown_file.held_used);
        shown_file.after_cr = false;
        follow_sequence(static_cast<char>(c));
    }
    return false;
}

// A byte after ESC, or after ESC and intermediate bytes. True when the
// sequence goes on.
bool escape_byte_after(std::uint8_t c) {
    if (shown_file.mode == file_state::escape) {
        if (c == '[') {
            begin_sequence();
            return true;
        }
        if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
            shown_file.mode = file_state::control_string;
            return true;
        }
    }
    if (c >= 0x20 && c <= 0x2F) {
        shown_file.mode = file_state::escape_intermediate;
        return true;
    }
    return false;  // the final byte (ESC c, ESC 7, ESC ( B, ...): consumed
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
    } else if (shown_file.ansi_art && c == escape_byte) {
        // Nothing is sent yet: a CR before a sequence that is dropped still
        // counts for the LF after it.
        shown_file.mode = file_state::escape;
        return;
    } else if (shown_file.ansi_art && c == '\b') {
        emit_byte('\b');
        mirror_set_cursor(s.cursor_column - 1, s.cursor_row);
    } else {
        emit_glyph(c);
        mirror_put(c);
    }
    shown_file.after_cr = c == '\r';
}

// One byte of ANSI art inside an escape sequence. True when it was taken
// there; false when it ended the sequence and counts as text.
bool inside_sequence(std::uint8_t c) {
    switch (shown_file.mode) {
        case file_state::control_string:
            if (c == bell_byte) {
                shown_file.mode = file_state::text;
                return true;
            }
            if (c == escape_byte) {
                shown_file.mode = file_state::control_string_escape;
                return true;
            }
            if (is_control(c)) break;
            return true;  // the string's text: consumed
        case file_state::control_string_escape:
            if (c == '\\') {  // the string terminator
                shown_file.mode = file_state::text;
                return true;
            }
            // The ESC ended the string and begins a sequence of its own.
            shown_file.mode = file_state::escape;
            return inside_sequence(c);
        default:
            if (is_control(c) || c >= 0x80) break;
            if (shown_file.mode == file_state::sequence ? sequence_byte(c) : escape_byte_after(c)) return true;
            shown_file.mode = file_state::text;
            return true;
    }
    shown_file.mode = file_state::text;  // dropped, nothing of it sent
    return false;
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
        if (shown_file.mode != file_state::text && inside_sequence(c)) continue;
        if (c == end_of_file_byte) {  // what follows is no text (a SAUCE record, say)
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
