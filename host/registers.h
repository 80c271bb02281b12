// SPDX-License-Identifier: MIT
// The 8086 register block handed to call_interrupt, call_dos and the
// software-interrupt gate: eight 16-bit words, AX BX CX DX SI DI, the carry
// flag and the flags word. The byte registers AL AH BL BH CL CH DL DH are the
// low and high halves of the first four words.
#pragma once

#include <cstdint>

namespace host {

struct register_block {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
    std::uint16_t si = 0;
    std::uint16_t di = 0;
    std::uint16_t carry = 0;
    std::uint16_t flags = 0;
};

static_assert(sizeof(register_block) == 16, "a register block is 16 bytes");

constexpr std::uint8_t low_byte(std::uint16_t word) { return static_cast<std::uint8_t>(word & 0xFFu); }
constexpr std::uint8_t high_byte(std::uint16_t word) { return static_cast<std::uint8_t>(word >> 8); }
constexpr std::uint16_t with_low(std::uint16_t word, std::uint8_t low) {
    return static_cast<std::uint16_t>((word & 0xFF00u) | low);
}
constexpr std::uint16_t with_high(std::uint16_t word, std::uint8_t high) {
    return static_cast<std::uint16_t>((word & 0x00FFu) | (high << 8));
}
constexpr std::uint16_t make_word(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>((high << 8) | low);
}

}  // namespace host
