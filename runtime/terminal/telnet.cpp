// SPDX-License-Identifier: MIT
// Telnet on the caller's line: it sits between the line and the rest of the
// terminal. The client's commands are consumed and answered (door.cpp holds
// the protocol), and data sent has its FFh bytes doubled.
#include "runtime/terminal/terminal.h"

namespace runtime {

// Sends the telnet protocol's answer, if it has one.
void caller_terminal::telnet_reply() {
    if (telnet.protocol.reply_used == 0) return;
    std::size_t n = telnet.protocol.reply_used;
    telnet.protocol.reply_used = 0;
    line_write(telnet.protocol.reply, n);
}

// Bytes of a flood the line dropped: their commands still count and are
// answered; their data is gone.
void caller_terminal::telnet_dropped(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        telnet_input(telnet.protocol, static_cast<std::uint8_t>(bytes[i]));
        telnet_reply();
    }
}

void caller_terminal::telnet_open(bool telnet_wanted) {
    telnet.on = telnet_wanted;
    if (!telnet.on) return;
    // No negotiation of its own: the session is the BBS host's.
    telnet_start(telnet.protocol);
    line.dropped_to_telnet = true;
}

bool caller_terminal::telnet_send(const char* bytes, std::size_t count) {
    if (!telnet.on) return line_write(bytes, count);
    char area[2048];
    while (count > 0) {
        std::size_t taken = 0;
        std::size_t n = telnet_output(telnet.protocol, bytes, count, area, sizeof area, taken);
        if (!line_write(area, n)) return false;
        bytes += taken;
        count -= taken;
    }
    return true;
}

int caller_terminal::telnet_receive() {
    int b = line_read();
    if (b < 0 || !telnet.on) return b;
    int data = telnet_input(telnet.protocol, static_cast<std::uint8_t>(b));
    telnet_reply();
    return data;
}

// At the end of a telnet session: when the plug-in's last key was the CR
// of an Enter, the NUL or LF that completes it is taken from the line too.
// Left there, the BBS host that goes on with the line would read it as a
// key of its own; and unread data makes the close of a line held by no one
// else a reset, which can cost the caller the last output.
void caller_terminal::telnet_finish() {
    if (telnet.on && telnet.protocol.after_cr && !line.lost) {
        telnet.protocol.after_cr = false;
        if (line_wait(50)) {
            int c = line_next_typed();
            if (c == 0 || c == '\n') line_read();
        }
    }
    line_give_back();
}

}  // namespace runtime
