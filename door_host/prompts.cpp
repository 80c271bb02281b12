// SPDX-License-Identifier: MIT
#include "door_host/prompts.h"

#include "runtime/pc/code_page_437.h"

namespace door_host {

// Turns the bytes a caller types into a line of code page 437 text, one byte a character, and into
// the echo sent back. line_editor is fed byte by byte until feed() reports a line end, and text()
// then gives the line without its outer spaces. Characters that arrive as UTF-8 go through this
// reverse lookup, which searches 0x80 to 0xFF and answers 0 for everything else, ASCII included.
std::uint8_t cp437_byte_of(char32_t character) {
    for (int b = 0x80; b <= 0xFF; ++b)
        if (runtime::cp437_character(static_cast<std::uint8_t>(b)) == character) return static_cast<std::uint8_t>(b);
    return 0;
}

std::string cp437_as_utf8(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80) out += c;
        else runtime::append_utf8(out, runtime::cp437_character(b));
    }
    return out;
}

// Returns true only at a line end. A UTF-8 character is collected over several calls: C3 A9 starts
// with 3 in `pending_`, then (3 << 6) | 0x29 gives U+00E9.
bool line_editor::feed(std::uint8_t byte, std::string& echo) {
    if (still_to_come_ > 0) {
        if ((byte & 0xC0) == 0x80) {
            pending_ = (pending_ << 6) | (byte & 0x3F);
            if (--still_to_come_ > 0) return false;
            // Overlong forms, surrogates and what lies past Unicode are no
            // characters.
            static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (pending_ < least[length_] || (pending_ >= 0xD800 && pending_ <= 0xDFFF) || pending_ > 0x10FFFF)
                return false;
            if (typed_.size() >= longest_) return false;
            const std::uint8_t kept = cp437_byte_of(pending_);
            typed_ += kept != 0 ? static_cast<char>(kept) : '?';
            // Holds one mark for each byte of `typed_`, so that a backspace can tell a replaced
            // character from a question mark really typed and keep `unshown_` right.
            missing_ += kept != 0 ? '\0' : '\1';
            if (kept == 0) ++unshown_;
            if (kept != 0) runtime::append_utf8(echo, pending_);
            else echo += '?';
            return false;
        }
        still_to_come_ = 0;  // a sequence cut short: dropped, and this byte taken on its own
    }
    if (byte == '\r' || byte == '\n') return true;
    if (byte == 8 || byte == 127) {
        if (!typed_.empty()) {
            if (missing_.back() != '\0') --unshown_;
            typed_.pop_back();
            missing_.pop_back();
            echo += "\b \b";
        }
        return false;
    }
    // Has to come before the lead byte test, which would take this terminal's 0xC2 to 0xF4 for the
    // start of a sequence.
    if (cp437_terminal_ && byte >= 0x80) {
        if (typed_.size() < longest_) {
            typed_ += static_cast<char>(byte);
            missing_ += '\0';
            echo += static_cast<char>(byte);
        }
        return false;
    }
    if (byte >= 0xC2 && byte <= 0xF4) {
        length_ = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        still_to_come_ = length_ - 1;
        // Strips the length bits: the mask is 0x1F, 0x0F or 0x07 for two, three or four bytes.
        pending_ = byte & (0x7F >> length_);
        return false;
    }
    if (byte >= 32 && byte < 127 && typed_.size() < longest_) {
        typed_ += static_cast<char>(byte);
        missing_ += '\0';
        echo += static_cast<char>(byte);
    }
    return false;
}

std::string line_editor::text() const {
    const std::size_t first = typed_.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return typed_.substr(first, typed_.find_last_not_of(' ') - first + 1);
}

char menu_choice(std::uint8_t byte) {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<std::uint8_t>(byte - 32);
    return static_cast<char>(byte);
}

// Drops the LF or NUL right after a CR; otherwise CR LF would end two lines in feed(). A lone LF
// is kept.
bool line_ends::keep(std::uint8_t byte) {
    if (after_cr_ && (byte == 0 || byte == '\n')) {
        after_cr_ = false;
        return false;
    }
    after_cr_ = byte == '\r';
    return true;
}

}  // namespace door_host
