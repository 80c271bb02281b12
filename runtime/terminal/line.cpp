// SPDX-License-Identifier: MIT
// The caller's line: standard input and output, or in door mode the
// descriptor the BBS host handed over. All bytes go out through line_write
// and come in through line_read. A socket line that takes no byte for the
// stall limit counts as a caller who has gone.
//
// Input is read in blocks into a small typed-ahead buffer, as a serial
// port's: at most line_typed_ahead_bound bytes wait there for the plug-in.
// When more than that has come in since the line was last read (a client
// that floods the line), all but the newest bytes are dropped as they are
// read, so that a key typed after the flood is among those that wait; and
// once a bound's worth came in within one refill_interval, the line is not
// read again before that interval is over: a flood costs a bounded number
// of reads and keys a second, not a pass of the plug-in per byte.
// A socket is only looked at (MSG_PEEK) until its bytes are taken, so that
// what was typed ahead and not taken stays on the line for the BBS host
// that goes on with it after the door.
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "runtime/posix_calls.h"
#include "runtime/run_log.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

using namespace terminal_parts;

namespace {

using clock = std::chrono::steady_clock;

// At most about a bound's worth of input is taken in within this time.
constexpr auto refill_interval = std::chrono::milliseconds(20);
// A flood is read in blocks (line_part::flood_block), at most so many bytes
// at a time, with this many pauses of a millisecond for more to come.
constexpr std::size_t most_read_a_flood = 256 * 1024;
constexpr int flood_pauses = 4;

bool is_socket(int fd) {
    struct stat status{};
    return posix.fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

// The line takes nothing more: the caller is gone.
void caller_terminal::line_refuse() {
    line.refused = true;
    signals.line_refused = 1;
    line.lost = true;
}

ssize_t caller_terminal::line_read_some(void* area, std::size_t count, int flags) {
    ssize_t n;
    do {
        n = line.in_is_socket ? posix.recv(line.in_fd, area, count, flags | MSG_DONTWAIT)
                            : posix.read(line.in_fd, area, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The bytes taken so far leave the buffer; on a socket whose bytes were
// only looked at they are consumed from the line now. A socket that will
// not give them up is a failing line (carrier loss): left there they would
// be read, and delivered, a second time.
void caller_terminal::line_forget_taken() {
    if (line.typed_peeked && line.typed_taken > 0) {
        unsigned char consumed[line_typed_ahead_bound];
        std::size_t left = line.typed_taken;
        while (left > 0 && !line.lost) {
            const ssize_t n = line_read_some(consumed, left, 0);
            if (n <= 0) {
                run_log_carrier_lost("line-error");
                line.lost = true;
                break;
            }
            left -= static_cast<std::size_t>(n);
        }
    }
    line.typed_used = 0;
    line.typed_taken = 0;
    line.typed_peeked = false;
}

// Bytes read in a flood: the newest line_typed_ahead_bound of all read so
// far stay typed ahead, the older ones are dropped, in order.
void caller_terminal::line_keep_newest(const char* block, std::size_t n) {
    auto drop = [this](const void* bytes, std::size_t count) {
        if (count > 0 && line.dropped_to_telnet) telnet_dropped(static_cast<const char*>(bytes), count);
    };
    if (n >= line_typed_ahead_bound) {
        drop(line.typed, line.typed_used);
        drop(block, n - line_typed_ahead_bound);
        std::memcpy(line.typed, block + (n - line_typed_ahead_bound), line_typed_ahead_bound);
        line.typed_used = line_typed_ahead_bound;
        return;
    }
    const std::size_t after = line.typed_used + n;
    const std::size_t overflow = after > line_typed_ahead_bound ? after - line_typed_ahead_bound : 0;
    drop(line.typed, overflow);
    std::memmove(line.typed, line.typed + overflow, line.typed_used - overflow);
    line.typed_used -= overflow;
    std::memcpy(line.typed + line.typed_used, block, n);
    line.typed_used += n;
}

// More came in than the buffer holds: everything there is read (the line's
// own buffers empty, so the client's backlog follows at once), for a moment
// longer while more keeps coming and at most most_read_a_flood bytes; the
// newest bytes stay typed ahead.
void caller_terminal::line_read_flood() {
    std::size_t read_now = 0;
    int pauses_left = flood_pauses;
    int waiting = 0;
    while (read_now < most_read_a_flood && posix.bytes_waiting(line.in_fd, &waiting) == 0) {
        if (waiting <= 0) {
            if (pauses_left-- == 0) break;
            wait_on_line(wait_for::more_input, 1);
            continue;
        }
        const std::size_t room = sizeof line.flood_block;
        const std::size_t wanted = static_cast<std::size_t>(waiting) < room ? static_cast<std::size_t>(waiting) : room;
        ssize_t n = line_read_some(line.flood_block, wanted, 0);
        if (n <= 0) break;
        line_keep_newest(line.flood_block, static_cast<std::size_t>(n));
        read_now += static_cast<std::size_t>(n);
    }
}

// Reads the line once poll said it is readable. True when bytes wait now;
// end of input or a failing line is carrier loss.
bool caller_terminal::line_fill() {
    line_forget_taken();
    int waiting = 0;
    if (posix.bytes_waiting(line.in_fd, &waiting) == 0 && static_cast<std::size_t>(waiting) > line_typed_ahead_bound) {
        line_read_flood();
    } else {
        ssize_t n = line_read_some(line.typed, sizeof line.typed, MSG_PEEK);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            run_log_carrier_lost(n == 0 ? "end-of-input" : "line-error");
            line.lost = true;
            return false;
        }
        line.typed_used = n > 0 ? static_cast<std::size_t>(n) : 0;
        line.typed_peeked = line.in_is_socket;
    }
    if (line.typed_used == 0) return false;
    const auto now = clock::now();
    if (now - line.window_start >= refill_interval) {
        line.window_start = now;
        line.window_bytes = 0;
    }
    line.window_bytes += line.typed_used;
    return true;
}

void caller_terminal::line_open(int input_fd, int output_fd) {
    line.in_fd = input_fd;
    line.out_fd = output_fd;
    line.out_is_socket = is_socket(output_fd);
    line.in_is_socket = is_socket(input_fd);
    line.lost = false;
    line.refused = false;
    signals.line_refused = 0;
    line.counted = line_counts{};
    line.typed_used = 0;
    line.typed_taken = 0;
    line.typed_peeked = false;
    line.window_start = clock::time_point{};
    line.window_bytes = 0;
    line.dropped_to_telnet = false;
}

// Once the line refused bytes (the caller is gone: EPIPE, ECONNRESET, ...)
// nothing more is tried; false then. On a way out the bytes go out within
// the way out's bound instead (ways_out.cpp).
bool caller_terminal::line_write(const char* bytes, std::size_t count) {
    if (line.refused) return false;
    if (ways_out.started) {
        const std::size_t taken = way_out_send(bytes, count);
        ++line.counted.writes;
        line.counted.bytes += taken;
        if (taken < count) line_refuse();
        return taken == count;
    }
    std::size_t done = 0;
    int stalled_ms = 0;  // since the line last took a byte
    while (done < count && !line.refused) {
        // A socket is written without blocking, so that a caller whose
        // client stays connected but takes nothing cannot hold the door
        // for ever: after stalled_line_limit_ms without progress the caller
        // counts as gone.
        ssize_t n = line.out_is_socket
                        ? posix.send(line.out_fd, bytes + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : posix.write(line.out_fd, bytes + done, count - done);
        ++line.counted.writes;
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            line.counted.bytes += static_cast<std::uint64_t>(n);
            stalled_ms = 0;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stalled_ms >= line.stall_limit_ms) {
                run_log_carrier_lost("line-stalled");
                line_refuse();
                break;
            }
            wait_on_line(wait_for::writable, 1000);
            stalled_ms += 1000;
        } else {
            run_log_carrier_lost("line-closed");
            line_refuse();
        }
    }
    return !line.refused;
}

bool caller_terminal::line_wait(int timeout_ms) {
    if (line.typed_taken < line.typed_used) return true;
    const bool waited_empty = line.waited_empty;
    line.waited_empty = false;
    if (timeout_ms == 0 && waited_empty) return false;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    auto left_ms = [&](clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count() + 1;
        return left > 0 ? static_cast<int>(left) : 0;
    };
    while (!line.lost) {
        const int left = timeout_ms < 0 ? -1 : (clock::now() >= deadline ? 0 : left_ms(deadline));
        const auto next_fill = line.window_start + refill_interval;
        if (line.window_bytes >= line_typed_ahead_bound && clock::now() < next_fill) {
            // A bound's worth came in a moment ago: the line is read again
            // when the interval is over.
            const int pause = left_ms(next_fill);
            const bool time_up = left >= 0 && left < pause;
            const int sleep_ms = time_up ? left : pause;
            if (sleep_ms > 0) wait_on_line(wait_for::time, sleep_ms);
            if (time_up) return false;
            continue;
        }
        switch (wait_on_line(wait_for::input, left)) {
            case woke::interrupted:
                continue;  // the next wait brings the screen up to date first
            case woke::ready:
                if (line_fill()) return true;
                continue;
            case woke::hang_up:
                run_log_carrier_lost("hang-up");
                line.lost = true;
                return false;
            case woke::line_error:
                run_log_carrier_lost("line-error");
                line.lost = true;
                return false;
            case woke::time_up:
                line.waited_empty = left > 0;
                return false;
            case woke::failed:
                return false;
        }
    }
    return false;
}

bool caller_terminal::line_wait_hang_up(int timeout_ms) {
    if (line.lost) return false;
    const woke w = wait_on_line(wait_for::hang_up, timeout_ms < 0 ? 0 : timeout_ms);
    if (w == woke::hang_up || w == woke::line_error) {
        run_log_carrier_lost(w == woke::hang_up ? "hang-up" : "line-error");
        line.lost = true;
    }
    return line.lost;
}

int caller_terminal::line_read() {
    if (line.typed_taken == line.typed_used && !line_wait(0)) return -1;
    int b = line.typed[line.typed_taken++];
    if (line.typed_taken == line.typed_used) line_forget_taken();
    return b;
}

int caller_terminal::line_next_typed() { return line.typed_taken < line.typed_used ? line.typed[line.typed_taken] : -1; }

void caller_terminal::line_give_back() { line_forget_taken(); }

}  // namespace runtime
