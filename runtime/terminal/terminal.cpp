// The caller's terminal: opening it, and the map of its pieces.
//
//   terminal_line.cpp       the line: socket or terminal reads and writes,
//                           the stall limit
//   terminal_telnet.cpp     telnet between the line and the rest
//   terminal_output.cpp     output translation: the host's stream, colours,
//                           code page 437, gathering and flushing
//   terminal_stats.cpp      counts of what went out, for measuring
//   terminal_mirror.cpp     the local-screen mirror of what was sent
//   terminal_input.cpp      keys and the hold
//   terminal_shown_file.cpp files a menu function shows (ANSI art)
//   terminal_ways_out.cpp   raw mode, signals, giving the terminal back and
//                           the final write
//   terminal_parts.h        what these pieces share
#include "runtime/terminal/parts.h"

namespace runtime {

using namespace terminal_parts;

void terminal_open(const settings& s, int input_fd, int output_fd) {
    line_open(input_fd, output_fd);
    output_open(s);
    input_open();
    mirror_open();
    stats_open(s.output_stats_file);
    ways_out_install(input_fd, output_fd);
    terminal_opened = true;
    telnet_open(s.door_comm == comm_type::telnet);
}

}  // namespace runtime
