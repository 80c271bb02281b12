// SPDX-License-Identifier: MIT
// The escape sequences of ANSI art, read one byte at a time by one state
// machine: the filter that shows a file to the caller and quendrix-who's
// check of a title file both read a file through it, so the check says
// exactly what the filter will drop.
//
// A sequence passes only when it is a CSI sequence whose parameters are
// digits and ';' only, whose final byte is one of
//   m          colours
//   A B C D    cursor up, down, right, left
//   H f        cursor to a place
//   J K        erase in the screen, in the line
//   s u        save and restore the cursor
// and which is at most `longest_sequence` bytes long, ESC and final byte
// included. Every other sequence (OSC, DCS, APC, PM and SOS strings,
// private modes such as ESC[?1049h, ESC c, character set choices, ...) is
// dropped whole. A control byte inside a sequence ends the sequence, which
// is dropped, and then counts as text (an ESC begins the next sequence);
// the BEL or ESC \ that closes a string belongs to the string, an ESC
// followed by a control byte is cut short with the string, and an ESC
// followed by anything else ends the string and begins a sequence of its
// own. A string left open ends after `longest_string` bytes (ESC included):
// it is dropped, and what follows is text again. CAN ends any sequence,
// which is dropped, and is itself neither shown nor sent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime {

// What one byte did.
struct escape_step {
    bool text = false;     // the byte is text, to be shown as such
    bool passed = false;   // the byte ended a sequence that passes: the reader holds it whole
    // How many sequences ended here and are dropped, nothing of them sent:
    // 0, 1, or 2 (a string ended by an ESC that begins a sequence ended at
    // once, such as ESC c). The first one's bytes, as offsets from the
    // reader's start: from its ESC up to (not including) `dropped_end`.
    int dropped = 0;
    std::size_t dropped_from = 0;
    std::size_t dropped_end = 0;
};

struct escape_reader {
    static constexpr std::size_t longest_sequence = 64;
    static constexpr std::size_t longest_string = 1024;
    static constexpr int most_parameters = 16;

    enum mode_kind {
        text,
        escape,               // after ESC
        escape_intermediate,  // ESC and bytes 20h to 2Fh: until a final byte
        csi,                  // a CSI sequence, gathered in `held`
        control_string,       // OSC, DCS, APC, PM or SOS: until BEL or ESC '\'
        control_string_escape,
    } mode = text;
    std::size_t offset = 0;  // bytes read so far
    std::size_t begun_at = 0;  // where the sequence being read began (its ESC)
    char held[longest_sequence] = {};
    std::size_t held_used = 0;
    bool passes = true;  // the sequence gathered may pass, as far as it came
    bool intermediate_seen = false;
    int parameters[most_parameters] = {};
    int parameter_count = 0;

    // Reads one byte.
    escape_step read(std::uint8_t c);
    // The end of the input: a sequence still being read is dropped.
    escape_step finish();
    // Whether a sequence has begun and not yet ended.
    bool inside() const { return mode != text; }

    // Of the sequence that passed: its bytes, its final byte, and its
    // parameters (a missing or 0 parameter gives `fallback`).
    const char* sequence() const { return held; }
    std::size_t sequence_size() const { return held_used; }
    char final_byte() const { return held_used > 0 ? held[held_used - 1] : '\0'; }
    int parameter(int index, int fallback) const;

    escape_step after_escape(std::uint8_t c, std::size_t at);
};

}  // namespace runtime
