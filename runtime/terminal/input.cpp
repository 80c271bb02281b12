// SPDX-License-Identifier: MIT
// Keys from the caller's line, and the host's hold.
#include <chrono>

#include "runtime/run_log.h"
#include "runtime/terminal/parts.h"

namespace runtime {

namespace terminal_parts {

namespace {

int pending_byte = -1;  // a byte read ahead by terminal_byte_waiting

bool is_repaint_key(int b) { return b == repaint_key_l || b == repaint_key_r; }

// True when a byte can be read now or within `timeout_ms` (-1: no limit).
// On a telnet line only data counts: the byte is read here, its commands
// consumed on the way. Ctrl-L and Ctrl-R are the caller's own request for
// the whole screen: taken here, never given to the plug-in. A hang-up is
// carrier loss: recorded, and false.
bool input_ready(int timeout_ms) {
    if (pending_byte >= 0) return true;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    // The whole time on the first pass; what is left of it, rounded up, after
    // telnet commands took a pass.
    int wait = timeout_ms;
    while (!line_lost) {
        if (!line_wait(wait)) return false;
        if (!line_is_telnet) {
            if (!is_repaint_key(line_next_typed())) return true;
            line_read();
            ask_repaint();
        } else {
            pending_byte = line_receive();
            if (is_repaint_key(pending_byte)) {
                pending_byte = -1;
                ask_repaint();
            }
            if (pending_byte >= 0) return true;
        }
        if (timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
            wait = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
        }
    }
    return false;
}

// The next byte once input_ready said so; -1 when it went meanwhile or the
// line is lost.
int read_byte() {
    if (pending_byte >= 0) {
        int b = pending_byte;
        pending_byte = -1;
        return b;
    }
    return line_receive();
}

}  // namespace

void input_open() { pending_byte = -1; }

// Other bytes typed meanwhile are dropped; CR or LF is Enter. A lost line
// ends the hold.
void hold() {
    send_pending();
    local_screen_current();
    while (!line_lost) {
        if (!input_ready(-1)) continue;
        int b = read_byte();
        if (b == '\r' || b == '\n') return;
    }
}

}  // namespace terminal_parts

using namespace terminal_parts;

int terminal_get_byte() {
    terminal_flush();
    if (!input_ready(0)) return -1;
    int b = read_byte();
    run_log_key(b);
    return b;
}

bool terminal_byte_waiting() {
    terminal_flush();
    if (!input_ready(0)) return false;
    if (pending_byte < 0) pending_byte = read_byte();
    return pending_byte >= 0;
}

bool terminal_wait_input(int milliseconds) {
    terminal_flush();
    return input_ready(milliseconds < 0 ? 0 : milliseconds);
}

}  // namespace runtime
