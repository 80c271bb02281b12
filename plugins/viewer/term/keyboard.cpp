// SPDX-License-Identifier: MIT
// Key reading with cursor-key decoding, the push-back queue, and waits
// counted in BIOS timer ticks.
//
// The caller's terminal sends cursor keys as Escape, "[", a letter. The host
// hands input over one byte at a time, so read_key takes up to three bytes
// for one key, gives the rest of a sequence a short wait to arrive, and
// queues the bytes it took but does not deliver now: each later call
// delivers one of them without asking the host.
#include "plugins/viewer/term/keyboard.h"

#include "host/host.h"
#include "plugins/viewer/term/multitasker.h"

namespace term {

std::uint16_t key_queue[key_queue_size];
std::int16_t key_queue_last = -1;

namespace {

constexpr std::uint8_t escape_byte = 0x1B;
constexpr std::uint8_t bracket_byte = 0x5B;  // "["

// The last byte of each recognised sequence Escape "[" x, and its key code.
struct cursor_sequence {
    std::uint8_t final_byte;
    std::uint16_t code;
};

constexpr cursor_sequence cursor_sequences[] = {
    {0x41, key_up},     // "A"
    {0x42, key_down},   // "B"
    {0x43, key_right},  // "C"
    {0x44, key_left},   // "D"
    {0x48, key_home},   // "H"
    {0x4B, key_end},    // "K"
};

// How long a sequence's next byte is given to arrive (about 165 ms).
constexpr std::uint32_t sequence_wait_ticks = 3;

// The BIOS timer tick count in the PC's data area, and the length of its
// day: at this count the BIOS sets it back to 0, so the last count of a day
// is one below.
constexpr std::uint16_t bios_data_segment = 0x0040;
constexpr std::uint16_t tick_count_low = 0x006C;
constexpr std::uint16_t tick_count_high = 0x006E;
constexpr std::uint32_t ticks_per_day = 0x1800B0;

// One byte from the host as an unsigned value: a byte E9h is 00E9h.
std::uint8_t next_byte() { return static_cast<std::uint8_t>(host::get_key()); }

// A byte of a sequence: when it is not there yet, wait a little and try
// once more. A 0 after the wait is a byte like any other to the caller.
std::uint8_t sequence_byte() {
    std::uint8_t byte = next_byte();
    if (byte == 0) {
        wait_ticks(sequence_wait_ticks);
        byte = next_byte();
    }
    return byte;
}

// The count as two plain reads, high word first. The timer may count
// between them; the wait below allows for that.
std::uint32_t tick_count() {
    std::uint16_t high = host::peek_word(bios_data_segment, tick_count_high);
    std::uint16_t low = host::peek_word(bios_data_segment, tick_count_low);
    return (static_cast<std::uint32_t>(high) << 16) | low;
}

// True once `now` has reached `target`: high words first, then low words.
bool reached(std::uint32_t now, std::uint32_t target) {
    std::uint16_t now_high = static_cast<std::uint16_t>(now >> 16);
    std::uint16_t target_high = static_cast<std::uint16_t>(target >> 16);
    if (now_high != target_high) return now_high > target_high;
    return static_cast<std::uint16_t>(now & 0xFFFFu) >= static_cast<std::uint16_t>(target & 0xFFFFu);
}

// Queues the code to deliver now (nothing when it is 0) and, behind it, the
// codes kept for later calls, then delivers the first queued code.
std::uint16_t deliver(std::uint16_t code) {
    if (code != 0) push_key(code);
    return pop_key();
}

std::uint16_t deliver(std::uint16_t code, std::uint16_t kept) {
    push_key(code);
    push_key(kept);
    return pop_key();
}

std::uint16_t deliver(std::uint16_t code, std::uint16_t kept, std::uint16_t kept_after) {
    push_key(code);
    push_key(kept);
    push_key(kept_after);
    return pop_key();
}

}  // namespace

void keyboard_start() {
    for (auto& entry : key_queue) entry = 0;
    key_queue_last = -1;
}

std::uint16_t read_key() {
    // Bytes taken earlier come first; the host is asked only when none wait.
    if (key_queue_last >= 0) return pop_key();

    std::uint8_t first = next_byte();
    if (first != escape_byte) return deliver(first);

    // A lone Escape has nothing behind it.
    if (host::low_byte(host::key_waiting()) == 0) return deliver(escape_byte);

    std::uint8_t second = sequence_byte();
    // Not a cursor sequence: Escape now, the second byte (even a 0, which
    // then reads as no key) on the next call.
    if (second != bracket_byte) return deliver(escape_byte, second);

    std::uint8_t third = sequence_byte();
    for (const auto& sequence : cursor_sequences)
        if (sequence.final_byte == third) return deliver(sequence.code);

    // An unknown sequence comes out as the bytes that came in, one a call.
    return deliver(escape_byte, bracket_byte, third);
}

void wait_ticks(std::uint32_t ticks) {
    std::uint32_t start = tick_count();
    std::uint32_t target = start + ticks;
    std::uint32_t previous = start;
    for (;;) {
        std::uint32_t now = tick_count();
        // Within a day the count only goes up; a count below the previous
        // one means midnight has passed and the count restarted from 0. A
        // target beyond the day's last count would then never be reached:
        // it moves down by a day, so the ticks waited before midnight count
        // and the rest are counted from 0. A target within the day that was
        // not reached before midnight has passed: the wait is over. A read
        // torn by the timer (high word before a carry, low word after) looks
        // the same and ends the wait at most a few ticks early.
        if (now < previous) {
            if (target < ticks_per_day) return;
            target -= ticks_per_day;
        }
        previous = now;
        if (reached(now, target)) return;
        release_time_slice();
    }
}

void push_key(std::uint16_t code) {
    if (key_queue_last >= key_queue_size - 1) return;  // full: the code is lost
    key_queue_last = static_cast<std::int16_t>(key_queue_last + 1);
    key_queue[key_queue_last] = code;
}

std::uint16_t pop_key() {
    if (key_queue_last < 0) return 0;
    std::uint16_t code = key_queue[0];
    host::mem_move(&key_queue[0], &key_queue[1], static_cast<std::size_t>(key_queue_last) * sizeof key_queue[0]);
    key_queue_last = static_cast<std::int16_t>(key_queue_last - 1);
    return code;
}

}  // namespace term
