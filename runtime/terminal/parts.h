// SPDX-License-Identifier: MIT
// The parts the caller's terminal (terminal.h) is made of, each worked by
// the procedures of its own file, and the small view the signal handlers
// keep of flags and descriptors.
#pragma once

#include <signal.h>
#include <termios.h>
#include <time.h>

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host.h"
#include "runtime/door.h"
#include "runtime/pc/machine.h"
#include "runtime/terminal/escape_reader.h"
#include "runtime/terminal/plain_text.h"
#include "runtime/terminal/screen_shadow.h"
#include "runtime/settings.h"
#include "runtime/signal_view.h"

namespace runtime {

// What went out on the caller's line since the terminal was opened: write
// calls and bytes, as the line took them.
struct line_counts {
    std::uint64_t writes = 0;
    std::uint64_t bytes = 0;
};

namespace terminal_parts {

// Typed-ahead input, as a serial port's buffer holds it: at most this many
// bytes wait for the plug-in; beyond it, all but the newest are dropped.
constexpr std::size_t line_typed_ahead_bound = 256;

struct line_part {
    int in_fd = 0;
    int out_fd = 1;
    bool in_is_socket = false;
    bool out_is_socket = false;  // see caller_terminal::line_write
    // The line refused bytes (or took none for the stall limit): nothing is
    // tried on it any more (the signal view keeps a copy for the hand-back).
    bool refused = false;
    // The caller is gone (carrier loss): the line refused bytes, ended or
    // hung up. Nothing more is sent or read; the service wrappers end the
    // plug-in.
    bool lost = false;
    // Counted as the line took them.
    line_counts counted{};
    // How long a line may take no byte at all before the caller counts as gone.
    int stall_limit_ms = 60000;
    unsigned char typed[line_typed_ahead_bound] = {};
    std::size_t typed_used = 0;   // bytes in `typed`
    std::size_t typed_taken = 0;  // of them, taken by line_read
    bool typed_peeked = false;    // they are still on the socket, only looked at
    // Input taken in since window_start, for the refill interval.
    std::chrono::steady_clock::time_point window_start{};
    std::size_t window_bytes = 0;
    bool dropped_to_telnet = false;  // bytes dropped from a flood pass through telnet first
    // The last wait for input slept and no byte came: the look without
    // waiting that follows it (a key check after the time slice) is answered
    // from that, as a byte that came since is found by the next wait at once.
    bool waited_empty = false;
    char flood_block[65536] = {};  // a flood is read in blocks of this size
};

struct telnet_part {
    bool on = false;  // telnet is on the line
    telnet_state protocol{};
};

// The local screen's own drawing on the operator's console, gathered: cells
// shown one after another along a row go out as one run.
struct console_run {
    int column = 0;
    int row = 0;
    int count = 0;
    pc::cell cells[pc::screen_columns] = {};
};

struct output_part {
    // The gathered output, not yet sent.
    char buffer[16384] = {};
    std::size_t used = 0;
    charset out_charset = charset::utf8;
    // The caller's terminal is the operator's console: the local screen's
    // own drawing is shown on it.
    bool console_is_local = true;
    // The colour in force: its PC attribute, and whether one is known (else
    // the terminal's own colours, or whatever a shown file left). It goes
    // out with what it colours.
    std::uint8_t pen_attribute = 0x07;
    bool pen_known = false;
    // Only the changed cells go out (`changes`), or everything as it comes.
    bool send_changes = false;
    // The caller's terminal shows text only: it is given the plain lines of
    // its screen (plain_text.h) and nothing else.
    bool text_only = false;
    // Colours set and not yet sent, oldest first (see output.cpp).
    std::uint8_t pen_waiting[16] = {};
    std::size_t pen_waiting_count = 0;
    console_run pending_run{};
    // A repaint the caller asked for, and whether the plug-in drew since.
    bool repaint_asked = false;
    bool repaint_due = false;
    // No colour was set and no clear made yet.
    bool startup_pending = true;
    // Bytes gathered since the start, and of them the console runs'.
    std::uint64_t appended = 0;
    std::uint64_t appended_for_console = 0;
};

struct stats_part {
    int fd = -1;
    std::uint64_t drawings = 0;
    std::uint64_t drawing_ns = 0;
    std::uint64_t last_drawing_ns = 0;
    std::uint64_t stretch_start_ns = 0;
    bool moved_in_stretch = false;
    line_counts counted_in_file{};
};

struct mirror_part {
    pc_view pc{};                 // the PC whose local screen is the mirror
    bool screen_touched = false;  // the local screen changed since it was last told
};

struct input_part {
    int pending_byte = -1;          // a byte read ahead by byte_waiting
    std::uint64_t bytes_taken = 0;  // bytes the plug-in and the hold took, since the start
};

struct ways_out_part {
    // close has begun: every byte for the line goes through
    // way_out_send, without blocking and within the way out's bound.
    bool started = false;
    timespec deadline{};
    bool handlers_installed = false;
    bool installed[highest_signal] = {};  // per signal: our handler is in place
};

// A text file a menu function shows, while it is shown.
struct shown_file_part {
    bool ansi_art = false;
    bool after_cr = false;
    escape_reader reader;  // ANSI art's escape sequences
    int saved_column = 0;
    int saved_row = 0;
};

// True once after the process was continued from a stop (raw mode is on
// again): the caller's screen is to be drawn anew (ways_out.cpp).
bool take_resumed();

// What a wait is for: a byte on the line; the line's hang-up alone, whatever
// comes in; the time alone; room on the line for output (while sending);
// more of a flood (while reading). The first three bring the terminal up to
// date before they sleep.
enum class wait_for : std::uint8_t { input, hang_up, time, writable, more_input };
enum class woke : std::uint8_t { ready, time_up, hang_up, line_error, interrupted, failed };

// Ctrl-L and Ctrl-R: the caller asks for the whole screen again.
constexpr int repaint_key_l = 0x0C;
constexpr int repaint_key_r = 0x12;

constexpr char clear_sequence[] = "\x1b[2J\x1b[H";
constexpr char reset_sequence[] = "\x1b[0m";


}  // namespace terminal_parts

}  // namespace runtime
