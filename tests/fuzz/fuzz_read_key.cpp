// SPDX-License-Identifier: MIT
// Fuzz target: any byte stream from the caller through read_key.
//
// Input: byte 0 chooses how key_waiting answers (truthfully, always "yes",
// always "no") and where the BIOS tick count starts (at 0, or just before
// midnight, when the BIOS sets it back to 0); every further byte is one
// answer of get_key, where a 0 byte is a moment with nothing typed, so
// escape sequences arrive split by gaps.
// The key codes read_key delivers are compared with a plain model of the
// decoder written from its rules, and the push-back queue must stay small.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "host/host.h"
#include "pc/timer.h"
#include "plugins/viewer/term/keyboard.h"
#include "plugins/viewer/term/multitasker.h"
#include "testhost/test_host.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

enum class waiting_mode { truthful, always, never };

// The BIOS counts this many ticks a day, then starts again from 0.
constexpr std::uint32_t ticks_per_day = pc::ticks_per_day;
constexpr std::uint32_t tick_starts[] = {0, ticks_per_day - 1, ticks_per_day - 2, ticks_per_day - 4, 0xFFFF};

// The decoder's rules over a stream of get_key answers.
struct model {
    std::deque<char> input;
    waiting_mode mode = waiting_mode::truthful;
    std::deque<std::uint16_t> queue;

    std::uint8_t get() {
        if (input.empty()) return 0;
        auto c = static_cast<std::uint8_t>(input.front());
        input.pop_front();
        return c;
    }
    bool waiting() const {
        if (mode == waiting_mode::always) return true;
        if (mode == waiting_mode::never) return false;
        return !input.empty();
    }
    std::uint8_t sequence_byte() {
        std::uint8_t b = get();
        return b != 0 ? b : get();  // one more try after the short wait
    }
    std::uint16_t read() {
        if (!queue.empty()) {
            std::uint16_t code = queue.front();
            queue.pop_front();
            return code;
        }
        std::uint8_t first = get();
        if (first != 0x1B) return first;
        if (!waiting()) return 0x1B;
        std::uint8_t second = sequence_byte();
        if (second != 0x5B) {
            queue.push_back(second);
            return 0x1B;
        }
        std::uint8_t third = sequence_byte();
        switch (third) {
            case 0x41: return 0x4800;
            case 0x42: return 0x5000;
            case 0x43: return 0x4D00;
            case 0x44: return 0x4B00;
            case 0x48: return 0x4700;
            case 0x4B: return 0x4F00;
            default: break;
        }
        queue.push_back(0x5B);
        queue.push_back(third);
        return 0x1B;
    }
};

model expected;
testhost::test_host* current = nullptr;

void decoder_entry(int, char**) {
    term::multitasker_start();
    term::keyboard_start();
    // Every byte is taken in at most one call, and a call delivers at most
    // one queued code: this many calls empty both the input and the queue.
    const std::size_t calls = 3 * (current->typed.size() + 1);
    for (std::size_t i = 0; i < calls; ++i) {
        std::uint16_t got = term::read_key();
        fuzz::require(got == expected.read(), "read_key delivers the code its rules give");
        fuzz::require(term::key_queue_last >= -1 && term::key_queue_last <= 2,
                      "the push-back queue holds at most three codes");
    }
    fuzz::require(current->typed.empty() && term::key_queue_last == -1, "every byte is delivered");
    host::end_plugin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    testhost::test_host t;
    current = &t;
    auto mode = static_cast<waiting_mode>(data[0] % 3);
    std::string typed = fuzz::bytes(data + 1, size - 1);
    t.type(typed);
    expected = model{};
    expected.input.assign(typed.begin(), typed.end());
    expected.mode = mode;
    if (mode != waiting_mode::truthful)
        t.key_waiting_answer = [mode] { return static_cast<std::uint16_t>(mode == waiting_mode::always ? 1 : 0); };
    // The count moves on at every read of its low word, and midnight comes.
    t.ticks = tick_starts[(data[0] / 3) % (sizeof tick_starts / sizeof tick_starts[0])];
    t.peek_answer = [&t](std::uint16_t segment, std::uint16_t offset) -> std::uint16_t {
        if (segment != 0x0040) return 0;
        if (offset == 0x006E) return static_cast<std::uint16_t>(t.ticks >> 16);
        if (offset != 0x006C) return 0;
        auto low = static_cast<std::uint16_t>(t.ticks & 0xFFFFu);
        t.ticks = t.ticks + 1 == ticks_per_day ? 0 : t.ticks + 1;
        return low;
    };

    bool ended = t.run(decoder_entry, {"actview"});
    fuzz::require_clean_end(t, ended);
    current = nullptr;
    return 0;
}
