// SPDX-License-Identifier: MIT
// What the pieces of the caller's terminal share. Seen only by the
// files of runtime/terminal/; the rest of the runtime uses terminal.h.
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
#include "runtime/terminal/plain_text.h"
#include "runtime/terminal/screen_shadow.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"

namespace runtime::terminal_parts {

// ---- the object ------------------------------------------------------------------
// The caller's terminal is one object, `terminal` (terminal.cpp), owning
// its parts; each part is worked by the procedures of its file below. The
// signal handlers see none of it: only `signal_view`.

// Typed-ahead input, as a serial port's buffer holds it: at most this many
// bytes wait for the plug-in; beyond it, all but the newest are dropped.
constexpr std::size_t line_typed_ahead_bound = 256;
// Bytes dropped from a flood pass here first (telnet takes its commands
// from them).
using line_dropped_function = void (*)(const char* bytes, std::size_t count);

struct line_part {
    int in_fd = 0;
    int out_fd = 1;
    bool in_is_socket = false;
    bool out_is_socket = false;  // see line_write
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
    line_dropped_function dropped_hook = nullptr;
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
    bool screen_touched = false;  // the local screen changed since it was last told
};

struct input_part {
    int pending_byte = -1;          // a byte read ahead by terminal_byte_waiting
    std::uint64_t bytes_taken = 0;  // bytes the plug-in and the hold took, since the start
};

constexpr int highest_signal = 65;

struct ways_out_part {
    // terminal_close has begun: every byte for the line goes through
    // way_out_send, without blocking and within the way out's bound.
    bool started = false;
    timespec deadline{};
    bool handlers_installed = false;
    bool installed[highest_signal] = {};  // per signal: our handler is in place
};

struct caller_terminal {
    bool opened = false;
    line_part line;
    telnet_part telnet;
    output_part output;
    plain_text_state plain_text;  // a text-only caller's screen
    mirror_part mirror;
    stats_part stats;
    input_part input;
    ways_out_part ways_out;
};
extern caller_terminal terminal;

// What the signal handlers see (ways_out.cpp): flags, descriptors, and
// areas set before the handlers are installed and only read by them.
struct signal_view {
    // The line refused bytes (or took none for the stall limit): not even
    // the colour reset is tried on it any more.
    volatile sig_atomic_t line_refused = 0;
    // The caller's colours were changed: reset them at the end.
    volatile sig_atomic_t colours_sent = 0;
    volatile sig_atomic_t raw_fd = 0;
    volatile sig_atomic_t raw_taken = 0;   // raw mode belongs to this session
    volatile sig_atomic_t raw_active = 0;  // and is on the terminal now
    volatile sig_atomic_t way_out_fd = 1;
    volatile sig_atomic_t way_out_is_socket = 0;
    volatile sig_atomic_t resumed = 0;  // continued after a stop: the caller's screen is drawn anew
    struct termios saved_termios {};
    struct termios raw_termios {};
    struct sigaction previous_actions[highest_signal] = {};
};
extern signal_view signals;

constexpr char clear_sequence[] = "\x1b[2J\x1b[H";
constexpr char reset_sequence[] = "\x1b[0m";

// ---- line.cpp: the line ---------------------------------------------------------
// Takes the descriptors and starts afresh: nothing refused, nothing counted.
void line_open(int input_fd, int output_fd);
// The one way bytes go out to the caller's line, as they are; false once
// the line refused bytes.
bool line_write(const char* bytes, std::size_t count);
// The one way bytes come in: the next byte typed ahead, or -1 when none is
// there now. End of input or a failing line is carrier loss: recorded, and
// -1.
int line_read();
// Waits up to `timeout_ms` (-1: no limit) until line_read has a byte; false
// when the time is up or the line is lost.
bool line_wait(int timeout_ms);
// Waits up to `timeout_ms` for the line to hang up, whatever comes in
// meanwhile; true when it did (carrier loss, recorded). A signal ends the
// wait early.
bool line_wait_hang_up(int timeout_ms);
// The next byte typed ahead, not taken; -1 when none waits.
int line_next_typed();
void line_set_dropped(line_dropped_function dropped);
// At the end: a socket line is left holding what was typed ahead and not
// taken.
void line_give_back();

// ---- wait.cpp: the one wait -----------------------------------------------------
// What a wait is for: a byte on the line; the line's hang-up alone, whatever
// comes in; the time alone; room on the line for output (while sending);
// more of a flood (while reading). The first three bring the terminal up to
// date before they sleep.
enum class wait_for : std::uint8_t { input, hang_up, time, writable, more_input };
enum class woke : std::uint8_t { ready, time_up, hang_up, line_error, interrupted, failed };
// Waits up to `timeout_ms` (-1: no limit) for `what`; a signal ends it
// early (interrupted).
woke wait_on_line(wait_for what, int timeout_ms);
// Brings the terminal up to date, as before every sleep: output sent, the
// statistics' stretch ended, the local-screen file written.
void before_sleep();

// ---- telnet.cpp: telnet on the line ---------------------------------------------
// Puts telnet on the line when `telnet`; nothing is sent.
void telnet_open(bool telnet);
// Data for the caller in the line's own form.
bool line_send(const char* bytes, std::size_t count);
// The caller's next data byte, or -1 when there is none now or the byte
// read belonged to a telnet command.
int line_receive();
// At the end: the rest of a last Enter is taken from the line, and what was
// typed ahead after it is left there.
void line_finish();

// ---- output.cpp: output translation ---------------------------------------------
void output_open(const settings& s);
void emit(const char* bytes, std::size_t count);
void emit(const char* text);
void emit_byte(char c);
// One code page 437 glyph as the caller's terminal shows it.
void emit_glyph(std::uint8_t c);
shadow_pen pen_in_force();
// The plug-in's own output so far: bytes gathered for the line, the
// console's runs not counted. It grows when output is made.
std::uint64_t output_mark();
// Everything pending goes out: in changes mode what differs on the shadow
// first, then the gathered bytes. A colour that colours nothing yet stays.
void send_pending();
// The same at the end: the colours that colour nothing go out too.
void send_everything();
// The colours set and not yet sent go out now.
void send_pen();
// Nothing is known of the colour the caller's terminal shows (after what
// the colours set so far go out).
void forget_pen();
// The caller's screen, drawn anew from the local screen.
void redraw_caller_screen();
// The caller asked for the whole screen again (Ctrl-L or Ctrl-R): it is
// drawn anew when output next goes out after the plug-in drew something.
void ask_repaint();
// The plug-in looks for a key, waits for Enter or ends: for a text-only
// caller what it drew since the last time goes out as plain lines.
void drawing_ends();
constexpr int repaint_key_l = 0x0C;
constexpr int repaint_key_r = 0x12;

// ---- stats.cpp: what went out, for whoever measures it --------------------------
void stats_open(const std::string& path);
void stats_close();
// The plug-in moved the cursor: the stretch it is in is a drawing.
void stats_note_move();
// At every wait: the stretch before it ends here.
void stats_end_stretch();

// ---- mirror.cpp: the local-screen mirror ----------------------------------------
void mirror_open();
void mirror_set_cursor(int column, int row);
void mirror_new_line();
void mirror_put(std::uint8_t c);
void mirror_clear();
// The cell the cursor has just written at the last column, waiting to wrap
// (as an ANSI terminal does); false when the cursor does not wait.
bool mirror_wrap_waiting(int& column, int& row);
// Erases the cells from one place to another, both included, in the pen.
void mirror_erase(int from_row, int from_column, int to_row, int to_column);
// Output went out (or, in changes mode, was laid onto the shadow) and the
// local screen follows it. `mark_before` is output_mark() before it.
void after_output(std::uint64_t mark_before, bool output_made);

// ---- input.cpp: keys and the hold -----------------------------------------------
void input_open();
// The host's hold: everything so far is sent, then the caller's Enter lets
// the output go on.
void hold();

// ---- ways_out.cpp: raw mode, signals, the hand-back -----------------------------
// Installs the hand-back on every way out, then takes raw mode.
void ways_out_install(int input_fd, int output_fd);
// The bytes the line took of these.
std::size_t way_out_send(const char* bytes, std::size_t count);
// True once after the process was continued from a stop (raw mode is on
// again): the caller's screen is to be drawn anew.
bool take_resumed();

}  // namespace runtime::terminal_parts
