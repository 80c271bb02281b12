// SPDX-License-Identifier: MIT
// One printed piece of the board (a heading, a rule, a row's cell), built
// byte by byte in a fixed area: texts cut or filled with blanks to their
// column's width, a number right-aligned, runs of bars, colour codes. Rows
// are drawn every cycle; building them here costs no formatting and no
// length count, and the host prints the piece as the argument of "%s".
#pragma once

#include <cstdint>

#include "plugins/viewer/viewer.h"

namespace viewer {

inline bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }
inline bool is_colour_code(unsigned char byte) { return byte >= 1 && byte <= 7; }

class cell {
public:
    // A colour code (1 to 7), the line end, or any other one byte.
    void put(char byte) {
        if (length_ < capacity) bytes_[length_++] = byte;
    }
    void blanks(int count) {
        for (int i = 0; i < count; ++i) put(' ');
    }
    void bars(int count) {
        for (int i = 0; i < count; ++i) put('\xC4');
    }

    // At most `columns` bytes of `text`, read no further than `size` bytes or
    // its 0 byte, then blanks to `columns`. Names, cities and activities come
    // from callers and from files anyone on the system may write: control
    // bytes in them would act on every viewer's terminal (colour codes, clear
    // screen, escape sequences, the hold byte), so each is shown as a '.'.
    void shown_text(const char* text, int size, int columns) {
        int taken = 0;
        for (; taken < columns && taken < size && text[taken] != '\0'; ++taken) {
            const char byte = text[taken];
            put(is_control(static_cast<unsigned char>(byte)) ? '.' : byte);
        }
        blanks(columns - taken);
    }

    // A heading or a fixed text of the viewer's own, cut or filled the same
    // way, as it is.
    void own_text(const char* text, int columns) {
        int taken = 0;
        for (; taken < columns && text[taken] != '\0'; ++taken) put(text[taken]);
        blanks(columns - taken);
    }

    // The sysop's own texts (the viewer's arguments 2 and 3) come from the
    // menu entry he wrote, and he may colour them: their colour codes 1 to 7
    // are kept and act as colour codes, every other control byte is shown as
    // '.'. A colour code takes no column, so `columns` characters that do
    // are taken, and the cell is as many bytes wider as it keeps codes. At
    // most `size` - 1 bytes are read, as the 40-byte areas hold. Returns the
    // count of codes kept.
    int sysops_text(const char* text, int size, int columns) {
        int codes = 0;
        int taken = 0;
        for (int i = 0; i + 1 < size && text[i] != '\0' && taken < columns; ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (is_colour_code(byte)) {
                ++codes;
                put(text[i]);
                continue;
            }
            put(is_control(byte) ? '.' : text[i]);
            ++taken;
        }
        blanks(columns - taken);
        return codes;
    }

    // `number` right-aligned in `columns`; a wider number takes what it needs.
    void number(int number, int columns) {
        char digits[12];
        int count = 0;
        const bool negative = number < 0;
        unsigned value = negative ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (negative) digits[count++] = '-';
        blanks(columns - count);
        while (count > 0) put(digits[--count]);
    }

    // The piece, ended by a 0 byte.
    const char* text() {
        bytes_[length_] = '\0';
        return bytes_;
    }

private:
    static constexpr int capacity = widest_cell;
    char bytes_[capacity + 1];
    int length_ = 0;
};

}  // namespace viewer
