// SPDX-License-Identifier: MIT
#include "runtime/terminal/escape_reader.h"

namespace runtime {

namespace {

constexpr std::uint8_t escape_byte = 0x1B;
constexpr std::uint8_t bell_byte = 0x07;
constexpr std::uint8_t delete_byte = 0x7F;
constexpr std::uint8_t cancel_byte = 0x18;

// The final bytes of the CSI sequences that pass.
constexpr char passed_finals[] = "mABCDHfJKsu";

bool is_control(std::uint8_t c) { return c < 0x20 || c == delete_byte; }

bool passed_final(std::uint8_t c) {
    for (const char* f = passed_finals; *f != '\0'; ++f)
        if (static_cast<std::uint8_t>(*f) == c) return true;
    return false;
}

void begin(escape_reader& r, std::size_t at) {
    r.mode = escape_reader::escape;
    r.begun_at = at;
}

void begin_csi(escape_reader& r) {
    r.mode = escape_reader::csi;
    r.held[0] = '\x1b';
    r.held[1] = '[';
    r.held_used = 2;
    r.passes = true;
    r.intermediate_seen = false;
    r.parameter_count = 0;
    for (int& p : r.parameters) p = 0;
}

// The sequence begun at `begun_at` ends before `end` and is dropped.
escape_step dropped(escape_reader& r, std::size_t end) {
    escape_step s;
    s.dropped = 1;
    s.dropped_from = r.begun_at;
    s.dropped_end = end;
    r.mode = escape_reader::text;
    return s;
}

// A byte of a CSI sequence.
escape_step csi_byte(escape_reader& r, std::uint8_t c, std::size_t at) {
    if (r.held_used < sizeof r.held) r.held[r.held_used++] = static_cast<char>(c);
    else r.passes = false;
    if (c >= '0' && c <= '9') {
        if (r.parameter_count == 0) r.parameter_count = 1;
        int& p = r.parameters[r.parameter_count - 1];
        if (p < 10000) p = p * 10 + (c - '0');
        if (r.intermediate_seen) r.passes = false;
        return {};
    }
    if (c == ';') {
        if (r.parameter_count == 0) r.parameter_count = 1;
        if (r.parameter_count < escape_reader::most_parameters) r.parameters[r.parameter_count++] = 0;
        if (r.intermediate_seen) r.passes = false;
        return {};
    }
    if (c >= 0x3A && c <= 0x3F) {  // ':' and the private markers '<' '=' '>' '?'
        r.passes = false;
        return {};
    }
    if (c >= 0x20 && c <= 0x2F) {  // intermediate bytes
        r.intermediate_seen = true;
        r.passes = false;
        return {};
    }
    // The final byte.
    if (r.passes && passed_final(c)) {
        r.mode = escape_reader::text;
        escape_step s;
        s.passed = true;
        return s;
    }
    return dropped(r, at + 1);
}

}  // namespace

escape_step escape_reader::read(std::uint8_t c) {
    const std::size_t at = offset++;
    // A string that reached its cap ends there, dropped; this byte is text
    // again (an ESC begins the next sequence).
    if ((mode == control_string || mode == control_string_escape) && at - begun_at >= longest_string) {
        escape_step s = dropped(*this, at);
        if (c == escape_byte) begin(*this, at);
        else s.text = true;
        return s;
    }
    // CAN ends any sequence, which is dropped, and is itself nothing.
    if (c == cancel_byte && mode != text) return dropped(*this, at + 1);
    switch (mode) {
        case text:
            if (c == escape_byte) {
                begin(*this, at);
                return {};
            }
            {
                escape_step s;
                s.text = true;
                return s;
            }
        case control_string:
            if (c == bell_byte) return dropped(*this, at + 1);
            if (c == escape_byte) {
                mode = control_string_escape;
                return {};
            }
            if (!is_control(c)) return {};  // the string's text
            break;
        case control_string_escape:
            if (c == '\\') return dropped(*this, at + 1);  // the string terminator
            if (is_control(c) || c >= 0x80) break;  // the string and its ESC are cut short together
            {
                // The ESC ended the string and begins a sequence of its own,
                // of which this is the second byte.
                escape_step string_end = dropped(*this, at - 1);
                begin(*this, at - 1);
                escape_step next = after_escape(c, at);
                next.dropped_from = string_end.dropped_from;
                next.dropped_end = string_end.dropped_end;
                next.dropped += string_end.dropped;
                return next;
            }
        case escape:
        case escape_intermediate:
            if (is_control(c) || c >= 0x80) break;
            return after_escape(c, at);
        case csi:
            if (is_control(c) || c >= 0x80) break;
            return csi_byte(*this, c, at);
    }
    // A control byte (or a byte above 7Fh outside a string) ended the
    // sequence: it is dropped, and the byte counts as text; an ESC begins
    // the next sequence.
    escape_step s = dropped(*this, at);
    if (c == escape_byte) begin(*this, at);
    else s.text = true;
    return s;
}

// A byte after ESC, or after ESC and intermediate bytes; not a control byte.
escape_step escape_reader::after_escape(std::uint8_t c, std::size_t at) {
    if (mode == escape) {
        if (c == '[') {
            begin_csi(*this);
            return {};
        }
        if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
            mode = control_string;
            return {};
        }
    }
    if (c >= 0x20 && c <= 0x2F) {
        mode = escape_intermediate;
        return {};
    }
    return dropped(*this, at + 1);  // the final byte (ESC c, ESC 7, ESC ( B, ...)
}

escape_step escape_reader::finish() {
    if (mode == text) return {};
    return dropped(*this, offset);
}

int escape_reader::parameter(int index, int fallback) const {
    if (index >= parameter_count || parameters[index] == 0) return fallback;
    return parameters[index];
}

}  // namespace runtime
