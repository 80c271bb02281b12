// SPDX-License-Identifier: MIT
// What the pieces of the caller's terminal share. Seen only by the
// files of runtime/terminal/; the rest of the runtime uses terminal.h.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host.h"
#include "runtime/door.h"
#include "runtime/pc/machine.h"
#include "runtime/terminal/screen_shadow.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"

namespace runtime::terminal_parts {

// ---- line.cpp: the line ---------------------------------------------------------
extern int line_in_fd;
extern int line_out_fd;
// The caller is gone (carrier loss): the line refused bytes, ended or hung
// up. Nothing more is sent or read; the service wrappers end the plug-in.
extern bool line_lost;
// The line refused bytes (or took none for the stall limit): not even the
// colour reset is tried on it any more. Read by the signal handlers.
extern volatile sig_atomic_t line_refused;
// Counted as the line took them.
extern line_counts line_counted;
// Takes the descriptors and starts afresh: nothing refused, nothing counted.
void line_open(int input_fd, int output_fd);
// The one way bytes go out to the caller's line, as they are; false once
// the line refused bytes.
bool line_write(const char* bytes, std::size_t count);
// Typed-ahead input, as a serial port's buffer holds it: at most this many
// bytes wait for the plug-in; beyond it, all but the newest are dropped.
constexpr std::size_t line_typed_ahead_bound = 256;
// The one way bytes come in: the next byte typed ahead, or -1 when none is
// there now. End of input or a failing line is carrier loss: recorded, and
// -1.
int line_read();
// Waits up to `timeout_ms` (-1: no limit) until line_read has a byte; false
// when the time is up or the line is lost.
bool line_wait(int timeout_ms);
// The next byte typed ahead, not taken; -1 when none waits.
int line_next_typed();
// Bytes dropped from a flood pass here first (telnet takes its commands
// from them).
using line_dropped_function = void (*)(const char* bytes, std::size_t count);
void line_set_dropped(line_dropped_function dropped);
// At the end: a socket line is left holding what was typed ahead and not
// taken.
void line_give_back();

// ---- telnet.cpp: telnet on the line ---------------------------------------------
extern bool line_is_telnet;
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
constexpr char clear_sequence[] = "\x1b[2J\x1b[H";
constexpr char reset_sequence[] = "\x1b[0m";
// The gathered output, not yet sent.
extern std::size_t out_used;
// The colour in force: its PC attribute, and whether one is known (else the
// terminal's own colours, or whatever a shown file left). It goes out with
// what it colours.
extern std::uint8_t pen_attribute;
extern bool pen_known;
// Only the changed cells go out (`changes`), or everything as it comes.
extern bool send_changes;
void output_open(const settings& s);
void emit(const char* bytes, std::size_t count);
void emit(const char* text);
void emit_byte(char c);
// One code page 437 glyph as the caller's terminal shows it.
void emit_glyph(std::uint8_t c);
shadow_pen pen_in_force();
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
// local screen follows it.
void after_output(std::size_t used_before, bool output_made);

// ---- input.cpp: keys and the hold -----------------------------------------------
void input_open();
// The host's hold: everything so far is sent, then the caller's Enter lets
// the output go on.
void hold();

// ---- ways_out.cpp: raw mode, signals, the hand-back -----------------------------
extern bool terminal_opened;
// The caller's colours were changed: reset them at the end.
extern volatile sig_atomic_t colours_sent;
// Installs the hand-back on every way out, then takes raw mode.
void ways_out_install(int input_fd, int output_fd);
// terminal_close has begun: every byte for the line goes through
// way_out_send, without blocking and within the way out's bound.
extern bool way_out_started;
// The bytes the line took of these.
std::size_t way_out_send(const char* bytes, std::size_t count);
// True once after the process was continued from a stop (raw mode is on
// again): the caller's screen is to be drawn anew.
bool take_resumed();

}  // namespace runtime::terminal_parts
