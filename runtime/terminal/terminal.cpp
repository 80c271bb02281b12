// SPDX-License-Identifier: MIT
// The caller's terminal: making and opening it, and the map of its pieces.
//
//   line.cpp          the line: socket or terminal reads and writes, the
//                     stall limit
//   telnet.cpp        telnet between the line and the rest
//   output.cpp        output translation: the host's stream, colours, code
//                     page 437, gathering and flushing
//   screen_shadow.cpp the shadow of the caller's screen: only changed cells
//                     are sent
//   plain_text.cpp    a text-only caller's screen, given as plain lines
//   stats.cpp         counts of what went out, for measuring
//   mirror.cpp        the local-screen mirror of what was sent
//   input.cpp         keys and the hold
//   shown_file.cpp    files a menu function shows (ANSI art)
//   ways_out.cpp      raw mode, signals, giving the terminal back and the
//                     final write
//   wait.cpp          the one wait, and what is done before every sleep
//   parts.h           the terminal's parts, and what the signal handlers see
//   terminal.h        the terminal: what the runtime uses, and the procedures
//                     the pieces share
#include "runtime/terminal/terminal.h"

namespace runtime {

namespace {

void nothing() {}

}  // namespace

caller_terminal::caller_terminal(pc_view pc) {
    if (pc.screen_changed == nullptr) pc.screen_changed = nothing;
    if (pc.screen_current == nullptr) pc.screen_current = nothing;
    if (pc.output_made == nullptr) pc.output_made = nothing;
    mirror.pc = pc;
}

void caller_terminal::open(const settings& s, int input_fd, int output_fd) {
    line_open(input_fd, output_fd);
    output_open(s);
    input_open();
    mirror_open();
    stats_open(s.output_stats_file);
    ways_out_install(input_fd, output_fd);
    opened = true;
    telnet_open(s.door_comm == comm_type::telnet);
}

}  // namespace runtime
