// SPDX-License-Identifier: MIT
// PC text attributes: the foreground in bits 0 to 3 (bit 3 bright), the
// background in bits 4 to 6, blink in bit 7.
#pragma once

#include <cstdint>

namespace pc {

// The attribute as it is shown. One whose foreground is the very colour of
// its background (0x11, 0x22, ..., 0x80, 0x91, ...: a sysop row's colour is
// its node number's low byte, so nodes 17, 34, 51, ..., 128, 145, ... get
// one) would show its text invisible; it is shown with the bright form of
// its foreground instead, on the same background. Every other attribute is
// shown as it is.
constexpr std::uint8_t readable_attribute(std::uint8_t attribute) {
    const int foreground = attribute & 0x0F;
    const int background = (attribute >> 4) & 0x07;
    return foreground == background ? static_cast<std::uint8_t>(attribute | 0x08) : attribute;
}

}  // namespace pc
