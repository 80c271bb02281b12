// SPDX-License-Identifier: MIT
// Key reading with cursor-key decoding, the push-back queue, and waits
// counted in BIOS timer ticks.
#pragma once

#include <cstdint>

namespace term {

constexpr std::uint16_t key_none = 0x0000;
constexpr std::uint16_t key_escape = 0x001B;
constexpr std::uint16_t key_enter = 0x000D;
constexpr std::uint16_t key_up = 0x4800;
constexpr std::uint16_t key_down = 0x5000;
constexpr std::uint16_t key_right = 0x4D00;
constexpr std::uint16_t key_left = 0x4B00;
constexpr std::uint16_t key_home = 0x4700;
constexpr std::uint16_t key_end = 0x4F00;

constexpr int key_queue_size = 60;
extern std::uint16_t key_queue[key_queue_size];
extern std::int16_t key_queue_last;  // -1 when empty

void keyboard_start();  // the state the plug-in starts with: an empty queue
std::uint16_t read_key();
void wait_ticks(std::uint32_t ticks);
void push_key(std::uint16_t code);
std::uint16_t pop_key();

}  // namespace term
