// Telnet on the caller's line: it sits between the line and the rest of the
// terminal. The client's commands are consumed and answered (door.cpp holds
// the protocol), and data sent has its FFh bytes doubled.
#include <poll.h>
#include <sys/socket.h>

#include "runtime/terminal_parts.h"

namespace runtime::terminal_parts {

bool line_is_telnet = false;

namespace {

telnet_state telnet;

// Sends the telnet protocol's answer, if it has one.
void send_telnet_reply() {
    if (telnet.reply_used == 0) return;
    std::size_t n = telnet.reply_used;
    telnet.reply_used = 0;
    line_write(telnet.reply, n);
}

}  // namespace

void telnet_open(bool telnet_wanted) {
    line_is_telnet = telnet_wanted;
    if (!line_is_telnet) return;
    // The opening offers; a line already gone shows at the first flush.
    telnet_start(telnet);
    std::size_t n = telnet.reply_used;
    telnet.reply_used = 0;
    line_write(telnet.reply, n);
}

bool line_send(const char* bytes, std::size_t count) {
    if (!line_is_telnet) return line_write(bytes, count);
    char area[2048];
    while (count > 0) {
        std::size_t taken = 0;
        std::size_t n = telnet_output(telnet, bytes, count, area, sizeof area, taken);
        if (!line_write(area, n)) return false;
        bytes += taken;
        count -= taken;
    }
    return true;
}

int line_receive() {
    int b = line_read();
    if (b < 0 || !line_is_telnet) return b;
    int data = telnet_input(telnet, static_cast<std::uint8_t>(b));
    send_telnet_reply();
    return data;
}

// At the end of a telnet session: when the plug-in's last key was the CR
// of an Enter, the NUL or LF that completes it is taken from the line too.
// Left there, the BBS host that goes on with the line would read it as a
// key of its own; and unread data makes the close of a line held by no one
// else a reset, which can cost the caller the last output.
void line_finish() {
    if (!line_is_telnet || !telnet.after_cr || line_lost) return;
    telnet.after_cr = false;
    struct pollfd p{line_in_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1 || (p.revents & POLLIN) == 0) return;
    unsigned char c = 0;
    if (::recv(line_in_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && (c == 0 || c == '\n'))
        ::recv(line_in_fd, &c, 1, MSG_DONTWAIT);
}

}  // namespace runtime::terminal_parts
