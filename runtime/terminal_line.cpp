// The caller's line: standard input and output, or in door mode the
// descriptor the BBS host handed over. All bytes go out through line_write
// and come in through line_read. A socket line that takes no byte for the
// stall limit counts as a caller who has gone.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/run_log.h"
#include "runtime/terminal_parts.h"

namespace runtime {

namespace terminal_parts {

int line_in_fd = 0;
int line_out_fd = 1;
bool line_lost = false;
volatile sig_atomic_t line_refused = 0;
line_counts line_counted{};

namespace {

// The line is a socket (door mode); see line_write.
bool line_is_socket = false;
// How long a line may take no byte at all before the caller counts as gone.
int stalled_line_limit_ms = 60000;

// The line takes nothing more: the caller is gone.
void refuse() {
    line_refused = 1;
    line_lost = true;
}

}  // namespace

void line_open(int input_fd, int output_fd) {
    line_in_fd = input_fd;
    line_out_fd = output_fd;
    struct stat line_status{};
    line_is_socket = ::fstat(output_fd, &line_status) == 0 && S_ISSOCK(line_status.st_mode);
    line_lost = false;
    line_refused = 0;
    line_counted = line_counts{};
}

// Once the line refused bytes (the caller is gone: EPIPE, ECONNRESET, ...)
// nothing more is tried; false then. On a way out the bytes go out within
// the way out's bound instead (terminal_ways_out.cpp).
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

// One at a time, so that nothing typed ahead is taken from the line that
// the plug-in does not use.
int line_read() {
    unsigned char c = 0;
    ssize_t n;
    do {
        n = ::read(line_in_fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return c;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    run_log_carrier_lost(n == 0 ? "end-of-input" : "line-error");
    line_lost = true;
    return -1;
}

}  // namespace terminal_parts

bool terminal_line_lost() { return terminal_parts::line_lost; }

void terminal_set_stall_limit(int milliseconds) { terminal_parts::stalled_line_limit_ms = milliseconds; }

line_counts terminal_line_counts() { return terminal_parts::line_counted; }

}  // namespace runtime
