// SPDX-License-Identifier: MIT
// Keys from the caller's line, and the host's hold.
#include <chrono>

#include "runtime/run_log.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

using namespace terminal_parts;

namespace {

bool is_repaint_key(int b) { return b == repaint_key_l || b == repaint_key_r; }

}  // namespace

// True when a byte can be read now or within `timeout_ms` (-1: no limit).
// On a telnet line only data counts: the byte is read here, its commands
// consumed on the way. A hang-up is carrier loss: recorded, and false.
bool caller_terminal::input_ready(int timeout_ms) {
    if (input.pending_byte >= 0) return true;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    // The whole time on the first pass; what is left of it, rounded up, after
    // telnet commands took a pass.
    int wait = timeout_ms;
    while (!line.lost) {
        if (!line_wait(wait)) return false;
        if (!telnet.on) return true;
        input.pending_byte = telnet_receive();
        if (input.pending_byte >= 0) return true;
        if (timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
            wait = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
        }
    }
    return false;
}

// The next byte once input_ready said so; -1 when it went meanwhile or the
// line is lost. Ctrl-L and Ctrl-R are also the caller's own request for the
// whole screen: the screen is drawn anew with the next drawing, and the byte
// goes on to whoever reads it like any other.
int caller_terminal::input_take_byte() {
    int b = input.pending_byte;
    if (b >= 0) input.pending_byte = -1;
    else b = telnet_receive();
    if (b >= 0) {
        ++input.bytes_taken;
        if (is_repaint_key(b)) ask_repaint();
    }
    return b;
}

void caller_terminal::input_open() {
    input.pending_byte = -1;
    input.bytes_taken = 0;
}

// Other bytes typed meanwhile are dropped; CR or LF is Enter. A lost line
// ends the hold.
void caller_terminal::hold() {
    drawing_ends();
    before_sleep();  // even when a byte waits already
    while (!line.lost) {
        if (!input_ready(-1)) continue;
        int b = input_take_byte();
        if (b == '\r' || b == '\n') return;
    }
}

int caller_terminal::get_byte() {
    drawing_ends();
    flush();
    if (!input_ready(0)) return -1;
    int b = input_take_byte();
    run_log_key(b);
    return b;
}

bool caller_terminal::byte_waiting() {
    drawing_ends();
    flush();
    if (!input_ready(0)) return false;
    if (input.pending_byte < 0) input.pending_byte = telnet_receive();
    return input.pending_byte >= 0;
}

bool caller_terminal::wait_input(int milliseconds) {
    drawing_ends();
    flush();
    return input_ready(milliseconds < 0 ? 0 : milliseconds);
}

std::uint64_t caller_terminal::bytes_taken() { return input.bytes_taken; }

}  // namespace runtime
