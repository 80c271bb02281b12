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

#include "runtime/run_log.h"
#include "runtime/terminal/parts.h"

namespace runtime {

namespace terminal_parts {

int line_in_fd = 0;
int line_out_fd = 1;
bool line_lost = false;
volatile sig_atomic_t line_refused = 0;
line_counts line_counted{};

namespace {

using clock = std::chrono::steady_clock;

// The line is a socket (door mode); see line_write.
bool line_is_socket = false;
// How long a line may take no byte at all before the caller counts as gone.
int stalled_line_limit_ms = 60000;

// At most about a bound's worth of input is taken in within this time.
constexpr auto refill_interval = std::chrono::milliseconds(20);
// A flood is read in blocks of this size, at most so many bytes at a time,
// with this many pauses of a millisecond for more to come.
constexpr std::size_t flood_block = 65536;
constexpr std::size_t most_read_a_flood = 256 * 1024;
constexpr int flood_pauses = 4;

bool input_is_socket = false;
unsigned char typed[line_typed_ahead_bound];
std::size_t typed_used = 0;   // bytes in `typed`
std::size_t typed_taken = 0;  // of them, taken by line_read
bool typed_peeked = false;    // they are still on the socket, only looked at
// Input taken in since window_start, for refill_interval.
clock::time_point window_start{};
std::size_t window_bytes = 0;
line_dropped_function dropped_hook = nullptr;

// The line takes nothing more: the caller is gone.
void refuse() {
    line_refused = 1;
    line_lost = true;
}

bool is_socket(int fd) {
    struct stat status{};
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

ssize_t read_line(void* area, std::size_t count, int flags) {
    ssize_t n;
    do {
        n = input_is_socket ? ::recv(line_in_fd, area, count, flags | MSG_DONTWAIT) : ::read(line_in_fd, area, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The bytes taken so far leave the buffer; on a socket whose bytes were
// only looked at they are consumed from the line now.
void forget_taken() {
    if (typed_peeked && typed_taken > 0) {
        unsigned char consumed[line_typed_ahead_bound];
        ssize_t ignored = read_line(consumed, typed_taken, 0);
        (void)ignored;
    }
    typed_used = 0;
    typed_taken = 0;
    typed_peeked = false;
}

// Bytes read in a flood: the newest line_typed_ahead_bound of all read so
// far stay typed ahead, the older ones are dropped, in order.
void keep_newest(const char* block, std::size_t n) {
    auto drop = [](const void* bytes, std::size_t count) {
        if (count > 0 && dropped_hook != nullptr) dropped_hook(static_cast<const char*>(bytes), count);
    };
    if (n >= line_typed_ahead_bound) {
        drop(typed, typed_used);
        drop(block, n - line_typed_ahead_bound);
        std::memcpy(typed, block + (n - line_typed_ahead_bound), line_typed_ahead_bound);
        typed_used = line_typed_ahead_bound;
        return;
    }
    const std::size_t overflow = typed_used + n > line_typed_ahead_bound ? typed_used + n - line_typed_ahead_bound : 0;
    drop(typed, overflow);
    std::memmove(typed, typed + overflow, typed_used - overflow);
    typed_used -= overflow;
    std::memcpy(typed + typed_used, block, n);
    typed_used += n;
}

// More came in than the buffer holds: everything there is read (the line's
// own buffers empty, so the client's backlog follows at once), for a moment
// longer while more keeps coming and at most most_read_a_flood bytes; the
// newest bytes stay typed ahead.
void read_flood() {
    static char block[flood_block];
    std::size_t read_now = 0;
    int pauses_left = flood_pauses;
    int waiting = 0;
    while (read_now < most_read_a_flood && ::ioctl(line_in_fd, FIONREAD, &waiting) == 0) {
        if (waiting <= 0) {
            if (pauses_left-- == 0) break;
            ::poll(nullptr, 0, 1);
            continue;
        }
        const std::size_t wanted = static_cast<std::size_t>(waiting) < sizeof block ? static_cast<std::size_t>(waiting) : sizeof block;
        ssize_t n = read_line(block, wanted, 0);
        if (n <= 0) break;
        keep_newest(block, static_cast<std::size_t>(n));
        read_now += static_cast<std::size_t>(n);
    }
}

// Reads the line once poll said it is readable. True when bytes wait now;
// end of input or a failing line is carrier loss.
bool fill() {
    forget_taken();
    int waiting = 0;
    if (::ioctl(line_in_fd, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) > line_typed_ahead_bound) {
        read_flood();
    } else {
        ssize_t n = read_line(typed, sizeof typed, MSG_PEEK);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            run_log_carrier_lost(n == 0 ? "end-of-input" : "line-error");
            line_lost = true;
            return false;
        }
        typed_used = n > 0 ? static_cast<std::size_t>(n) : 0;
        typed_peeked = input_is_socket;
    }
    if (typed_used == 0) return false;
    const auto now = clock::now();
    if (now - window_start >= refill_interval) {
        window_start = now;
        window_bytes = 0;
    }
    window_bytes += typed_used;
    return true;
}

}  // namespace

void line_open(int input_fd, int output_fd) {
    line_in_fd = input_fd;
    line_out_fd = output_fd;
    line_is_socket = is_socket(output_fd);
    input_is_socket = is_socket(input_fd);
    line_lost = false;
    line_refused = 0;
    line_counted = line_counts{};
    typed_used = 0;
    typed_taken = 0;
    typed_peeked = false;
    window_start = clock::time_point{};
    window_bytes = 0;
    dropped_hook = nullptr;
}

// Once the line refused bytes (the caller is gone: EPIPE, ECONNRESET, ...)
// nothing more is tried; false then. On a way out the bytes go out within
// the way out's bound instead (ways_out.cpp).
bool line_write(const char* bytes, std::size_t count) {
    if (line_refused) return false;
    if (way_out_started) {
        const std::size_t taken = way_out_send(bytes, count);
        ++line_counted.writes;
        line_counted.bytes += taken;
        if (taken < count) refuse();
        return taken == count;
    }
    std::size_t done = 0;
    int stalled_ms = 0;  // since the line last took a byte
    while (done < count && !line_refused) {
        // A socket is written without blocking, so that a caller whose
        // client stays connected but takes nothing cannot hold the door
        // for ever: after stalled_line_limit_ms without progress the caller
        // counts as gone.
        ssize_t n = line_is_socket ? ::send(line_out_fd, bytes + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : ::write(line_out_fd, bytes + done, count - done);
        ++line_counted.writes;
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            line_counted.bytes += static_cast<std::uint64_t>(n);
            stalled_ms = 0;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stalled_ms >= stalled_line_limit_ms) {
                run_log_carrier_lost("line-stalled");
                refuse();
                break;
            }
            struct pollfd p{line_out_fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            stalled_ms += 1000;
        } else {
            run_log_carrier_lost("line-closed");
            refuse();
        }
    }
    return !line_refused;
}

bool line_wait(int timeout_ms) {
    if (typed_taken < typed_used) return true;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    auto left_ms = [&](clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count() + 1;
        return left > 0 ? static_cast<int>(left) : 0;
    };
    while (!line_lost) {
        const int left = timeout_ms < 0 ? -1 : (clock::now() >= deadline ? 0 : left_ms(deadline));
        const auto next_fill = window_start + refill_interval;
        if (window_bytes >= line_typed_ahead_bound && clock::now() < next_fill) {
            // A bound's worth came in a moment ago: the line is read again
            // when the interval is over.
            const int pause = left_ms(next_fill);
            const bool time_up = left >= 0 && left < pause;
            const int sleep_ms = time_up ? left : pause;
            if (sleep_ms > 0 && ::poll(nullptr, 0, sleep_ms) < 0 && errno == EINTR)
                send_pending();  // continued from a stop: the screen is drawn anew
            if (time_up) return false;
            continue;
        }
        struct pollfd p{line_in_fd, POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) {
            send_pending();  // continued from a stop: the screen is drawn anew
            continue;
        }
        if (r <= 0) return false;
        if (p.revents & POLLIN) {
            if (fill()) return true;
            continue;
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            run_log_carrier_lost((p.revents & POLLHUP) ? "hang-up" : "line-error");
            line_lost = true;
        }
        return false;
    }
    return false;
}

int line_read() {
    if (typed_taken == typed_used && !line_wait(0)) return -1;
    int b = typed[typed_taken++];
    if (typed_taken == typed_used) forget_taken();
    return b;
}

int line_next_typed() { return typed_taken < typed_used ? typed[typed_taken] : -1; }

void line_set_dropped(line_dropped_function dropped) { dropped_hook = dropped; }

void line_give_back() { forget_taken(); }

}  // namespace terminal_parts

bool terminal_line_lost() { return terminal_parts::line_lost; }

void terminal_set_stall_limit(int milliseconds) { terminal_parts::stalled_line_limit_ms = milliseconds; }

line_counts terminal_line_counts() { return terminal_parts::line_counted; }

}  // namespace runtime
