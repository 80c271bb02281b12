// SPDX-License-Identifier: MIT
// The one wait of the caller's terminal: every point at which the runtime
// blocks on the caller's line or sleeps comes here (the way out's bounded
// last write aside, which the signal handlers share and which therefore
// makes only async-signal-safe calls of its own).
//
// Before a wait that is not part of sending or reading, the terminal is
// brought up to date: what is gathered goes out (after the caller's screen
// is drawn anew when the process was continued from a stop), the
// statistics' stretch ends, and the local-screen file is written. A signal
// ends the wait early; the caller waits again, and the step runs again
// first, so a continued process draws its screen before it sleeps.
#include <errno.h>
#include <poll.h>

#include <chrono>

#include "runtime/posix_calls.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

using namespace terminal_parts;

void caller_terminal::before_sleep() {
    if (opened) send_pending();
    mirror.pc.screen_current();
}

woke caller_terminal::wait_on_line(wait_for what, int timeout_ms) {
    const bool sleeps = timeout_ms != 0;  // a look without waiting is no sleep
    if (sleeps && (what == wait_for::input || what == wait_for::hang_up || what == wait_for::time)) before_sleep();
    struct pollfd p{-1, 0, 0};
    switch (what) {
        case wait_for::input:
            p = {line.in_fd, POLLIN, 0};
            break;
        case wait_for::hang_up:  // no events asked for: poll reports only a hang-up or an error
            p = {line.in_fd, 0, 0};
            break;
        case wait_for::writable:
            p = {line.out_fd, POLLOUT, 0};
            break;
        case wait_for::time:
        case wait_for::more_input:
            break;
    }
    const bool on_line = p.fd >= 0;
    const int r = posix.poll(on_line ? &p : nullptr, on_line ? 1 : 0, timeout_ms);
    if (r < 0) return errno == EINTR ? woke::interrupted : woke::failed;
    if (r == 0 || !on_line) return woke::time_up;
    if (p.revents & p.events) return woke::ready;
    if (p.revents & POLLHUP) return woke::hang_up;
    if (p.revents & (POLLERR | POLLNVAL)) return woke::line_error;
    return woke::time_up;
}

void caller_terminal::sleep(int milliseconds) { line_wait_hang_up(milliseconds); }

void caller_terminal::pause(int milliseconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
        if (left <= 0) return;
        // Rounded up, and waited again after a signal: never shorter than asked.
        wait_on_line(wait_for::time, static_cast<int>((left + 999) / 1000));
    }
}

}  // namespace runtime
