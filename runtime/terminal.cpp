// The caller's line: output translation, the local-screen mirror, keys and
// the terminal's raw mode.
//
// The host's output stream is a byte stream in code page 437 with inline
// codes; it is translated for an ANSI terminal:
//   1..7  colour codes: the PC attributes of `colour_code_attributes`, sent
//         as SGR (nothing is sent when the colour in force does not change)
//   0x0C  clear the screen and home the cursor
//   0x0A  new line (CR LF)
//   0x09  the hold: output is sent, then the host waits for Enter
//   other code page 437 glyphs: UTF-8, or the bytes themselves in cp437
//         mode. Control bytes are never sent raw, so nothing printed can
//         drive the caller's terminal.
// Output is gathered and written in as few write calls as the flow allows:
// before every wait, sleep, read or key poll, and at the end.
//
// In the `changes` output mode the caller's terminal is sent only what
// changed on its screen: output is laid onto a shadow of the caller's screen
// (screen_shadow.h), and before each of those writes the cells that differ
// from what the terminal shows go out. A screen drawn again unchanged sends
// nothing. What the shadow cannot follow (a shown file, output before any
// colour is in force) goes out as it is, and its cells are sent again when
// they are next drawn.
//
// Everything sent is mirrored onto the local screen, the 80x25 text screen
// a BBS host keeps of its caller's session.
//
// A terminal is put into raw mode and given back exactly as it was on every
// way out: the normal end, end_plugin, carrier loss, SIGINT, SIGTERM, SIGHUP
// and SIGQUIT.
//
// The line itself is standard input and output, or in door mode the
// descriptor the BBS host handed over. All bytes go out through line_write
// and come in through line_read. On a telnet line the telnet protocol sits
// between them and the rest: the client's commands are consumed and
// answered, and data sent has its FFh bytes doubled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "runtime/code_page_437.h"
#include "runtime/door.h"
#include "runtime/entry.h"
#include "runtime/pc_machine.h"
#include "runtime/screen_shadow.h"
#include "runtime/settings.h"
#include "runtime/terminal.h"

namespace runtime {

namespace {

// ---- tables ----------------------------------------------------------------------

// The PC attribute each colour code stands for: code n is the bright form of
// PC colour n (1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown), and code
// 7 the PC's plain text colour, light gray; all on black.
constexpr std::uint8_t colour_code_attributes[7] = {
    0x09,  // 1 light blue
    0x0A,  // 2 light green
    0x0B,  // 3 light cyan
    0x0C,  // 4 light red
    0x0D,  // 5 light magenta
    0x0E,  // 6 yellow
    0x07,  // 7 light gray
};

// PC colour (bits: 1 blue, 2 green, 4 red) -> ANSI colour (1 red, 2 green, 4 blue).
constexpr char ansi_colour_digit[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};

// ANSI colour -> PC colour, for the SGR of a shown file.
constexpr std::uint8_t pc_colour_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// In cp437 mode a control byte that is no code is sent as this instead.
constexpr char control_stand_in = '?';

constexpr char clear_sequence[] = "\x1b[2J\x1b[H";
constexpr char reset_sequence[] = "\x1b[0m";
constexpr char save_cursor[] = "\x1b" "7";
constexpr char restore_cursor[] = "\x1b" "8";

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int signal_count = static_cast<int>(sizeof handled_signals / sizeof handled_signals[0]);

// ---- state -------------------------------------------------------------------

bool opened = false;
int in_fd = 0;
int out_fd = 1;
bool telnet_line = false;
telnet_state telnet;
charset out_charset = charset::utf8;
bool console_is_local = true;

// Raw mode; read by the signal handlers, so plain flags and fixed areas.
struct termios saved_termios {};
volatile sig_atomic_t raw_active = 0;
volatile sig_atomic_t colours_sent = 0;  // the caller's colours were changed: reset them at the end
volatile sig_atomic_t signal_out_fd = 1;
struct sigaction previous_actions[signal_count];
bool handlers_installed = false;

char out_buffer[16384];
std::size_t out_used = 0;
bool writes_failing = false;
// The line is a socket (door mode); see line_write.
bool out_is_socket = false;
// How long a line may take no byte at all before the caller counts as gone.
int stalled_line_limit_ms = 60000;
line_counts counted{};

// Only the changed cells go out (`changes`), or everything as it comes.
bool send_changes = false;

// The colour in force: its PC attribute, and whether the caller's terminal
// is known to show it.
std::uint8_t attribute = 0x07;
bool attribute_known = false;

int pending_byte = -1;  // a byte read ahead by terminal_byte_waiting

// The local screen's cursor has written the last column and waits to wrap
// (the way an ANSI terminal does); only while the cursor stays where that
// left it.
bool wrap_pending = false;
int wrap_column = -1;
int wrap_row = -1;
bool screen_touched = false;

// ---- giving the terminal back ------------------------------------------------

// Only async-signal-safe calls: used by the signal handlers too.
void give_back_now(int when) {
    // A line that refused bytes is gone, and a socket is never waited on
    // here: a caller who no longer reads must not hold the door at its end.
    if (colours_sent && !writes_failing) {
        ssize_t ignored = out_is_socket ? ::send(signal_out_fd, reset_sequence, sizeof reset_sequence - 1,
                                                 MSG_DONTWAIT | MSG_NOSIGNAL)
                                        : ::write(signal_out_fd, reset_sequence, sizeof reset_sequence - 1);
        (void)ignored;
        colours_sent = 0;
    }
    if (raw_active) {
        ::tcsetattr(in_fd, when, &saved_termios);
        raw_active = 0;
    }
}

extern "C" void on_signal(int number) {
    give_back_now(TCSANOW);
    // A hang-up is carrier loss, a normal end for the host. Other signals
    // end the process as they would have without the hand-back.
    if (number == SIGHUP) ::_exit(0);
    ::signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(number);
    ::_exit(128 + number);
}

void at_exit() { terminal_close(); }

// ---- output ------------------------------------------------------------------

[[noreturn]] void carrier_lost() { runtime::end_plugin(); }

// ---- the line ------------------------------------------------------------------

// The one way bytes go out to the caller's line, as they are. Once the line
// refused bytes (the caller is gone: EPIPE, ECONNRESET, ...) nothing more is
// tried; false then.
bool line_write(const char* bytes, std::size_t count) {
    std::size_t done = 0;
    int stalled_ms = 0;  // since the line last took a byte
    while (done < count && !writes_failing) {
        // A socket is written without blocking, so that a caller whose
        // client stays connected but takes nothing cannot hold the door
        // for ever: after stalled_line_limit_ms without progress the caller
        // counts as gone.
        ssize_t n = out_is_socket ? ::send(out_fd, bytes + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(out_fd, bytes + done, count - done);
        ++counted.writes;
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            counted.bytes += static_cast<std::uint64_t>(n);
            stalled_ms = 0;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stalled_ms >= stalled_line_limit_ms) {
                writes_failing = true;
                break;
            }
            struct pollfd p{out_fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            stalled_ms += 1000;
        } else {
            writes_failing = true;
        }
    }
    return !writes_failing;
}

// Data for the caller in the line's own form.
bool line_send(const char* bytes, std::size_t count) {
    if (!telnet_line) return line_write(bytes, count);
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

// Sends the telnet protocol's answer, if it has one.
void send_telnet_reply() {
    if (telnet.reply_used == 0) return;
    std::size_t n = telnet.reply_used;
    telnet.reply_used = 0;
    if (!line_write(telnet.reply, n)) carrier_lost();
}

// The one way bytes come in from the caller's line: one byte, or -1 when
// none is there now. One at a time, so that nothing typed ahead is taken
// from the line that the plug-in does not use. End of input or a failing
// line (ECONNRESET, ...) is carrier loss.
int line_read() {
    unsigned char c = 0;
    ssize_t n;
    do {
        n = ::read(in_fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return c;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    carrier_lost();
}

// The caller's next data byte from the line, or -1 when there is none now
// or the byte read belonged to a telnet command.
int line_receive() {
    int b = line_read();
    if (b < 0 || !telnet_line) return b;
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
    if (!telnet_line || !telnet.after_cr || writes_failing) return;
    telnet.after_cr = false;
    struct pollfd p{in_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1 || (p.revents & POLLIN) == 0) return;
    unsigned char c = 0;
    if (::recv(in_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && (c == 0 || c == '\n'))
        ::recv(in_fd, &c, 1, MSG_DONTWAIT);
}

// ---- output ------------------------------------------------------------------

// Writes the gathered output. A line that refuses it is gone: the plug-in is
// ended, unless `quiet` (at the end, where only the hand-back remains).
void flush_output(bool quiet) {
    if (out_used > 0 && !writes_failing) line_send(out_buffer, out_used);
    out_used = 0;
    if (writes_failing && !quiet) carrier_lost();
}

// Colour codes at the very end of the gathered output colour nothing yet;
// a wait does not send them on their own but keeps them for the write that
// carries what they colour (the viewer prints a colour code on every pass
// of its wait). They start at `colour_tail`; none: no_tail.
constexpr std::size_t no_tail = static_cast<std::size_t>(-1);
constexpr std::size_t longest_colour_tail = 256;
std::size_t colour_tail = no_tail;
bool emitting_colour = false;

void emit(const char* bytes, std::size_t count) {
    if (!emitting_colour) colour_tail = no_tail;
    while (count > 0) {
        if (out_used == sizeof out_buffer) {
            colour_tail = no_tail;
            flush_output(false);
        }
        std::size_t room = sizeof out_buffer - out_used;
        std::size_t n = count < room ? count : room;
        std::memcpy(out_buffer + out_used, bytes, n);
        out_used += n;
        bytes += n;
        count -= n;
    }
}

void emit(const char* text) { emit(text, std::strlen(text)); }

void emit_byte(char c) { emit(&c, 1); }

// One code page 437 glyph as the caller's terminal shows it.
void emit_glyph(std::uint8_t c) {
    if (out_charset == charset::cp437) {
        emit_byte((c < 0x20 || c == 0x7F) ? control_stand_in : static_cast<char>(c));
        return;
    }
    char bytes[4];
    emit(bytes, static_cast<std::size_t>(utf8_encode(cp437_character(c), bytes)));
}

// The SGR of a PC attribute: foreground (bright as bold), blink, background.
void emit_sgr(std::uint8_t a) {
    char sgr[24];
    std::snprintf(sgr, sizeof sgr, "\x1b[0;%s%s3%c;4%cm", (a & 0x08) ? "1;" : "", (a & 0x80) ? "5;" : "",
                  ansi_colour_digit[a & 0x07], ansi_colour_digit[(a >> 4) & 0x07]);
    emit(sgr);
    colours_sent = 1;
}

// The bytes one glyph takes on the line.
std::size_t glyph_size(std::uint8_t c) {
    if (out_charset == charset::cp437) return 1;
    char bytes[4];
    return static_cast<std::size_t>(utf8_encode(cp437_character(c), bytes));
}

void emit_move(int column, int row) {
    char csi[32];
    std::snprintf(csi, sizeof csi, "\x1b[%d;%dH", row + 1, column + 1);
    emit(csi);
}

// The colour in force; true when it changed. In changes mode the colour is
// sent with the first cell drawn in it.
bool put_attribute(std::uint8_t a) {
    if (attribute_known && a == attribute) return false;
    if (!send_changes) {
        if (colour_tail == no_tail) colour_tail = out_used;
        emitting_colour = true;
        emit_sgr(a);
        emitting_colour = false;
    }
    attribute = a;
    attribute_known = true;
    return true;
}

shadow_pen pen_in_force() { return shadow_pen{attribute_known, attribute}; }

void sink_clear() { emit(clear_sequence); }
void sink_new_line() { emit("\r\n"); }

constexpr shadow_sink line_sink = {emit_move, emit_sgr, emit_glyph, sink_clear, sink_new_line, glyph_size};

// ---- what went out, for whoever measures it ----------------------------------------
//
// QUENDRIX_OUTPUT_STATS names a file that is kept up to date with the
// counts below, one "name value" line each, the values in fixed-width
// fields so that the file keeps its length:
//   writes           write calls on the caller's line
//   bytes            bytes the line took
//   drawings         stretches between two waits in which the plug-in moved
//                    the cursor: a refresh cycle, say
//   drawing_ns       processor time of all drawings, in nanoseconds: from
//                    the end of the wait before to the moment the drawing's
//                    output was sent
//   last_drawing_ns  the same for the last drawing
// A wait here is any point at which pending output is sent: a key poll, a
// time-slice release, a sleep, the hold, the end.

int stats_fd = -1;
std::uint64_t drawings = 0;
std::uint64_t drawing_ns = 0;
std::uint64_t last_drawing_ns = 0;
std::uint64_t stretch_start_ns = 0;
bool moved_in_stretch = false;
line_counts counted_in_file{};

std::uint64_t processor_ns() {
    struct timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

void write_stats() {
    char text[256];
    int n = std::snprintf(text, sizeof text,
                          "writes %20llu\nbytes %20llu\ndrawings %20llu\ndrawing_ns %20llu\nlast_drawing_ns %20llu\n",
                          static_cast<unsigned long long>(counted.writes), static_cast<unsigned long long>(counted.bytes),
                          static_cast<unsigned long long>(drawings), static_cast<unsigned long long>(drawing_ns),
                          static_cast<unsigned long long>(last_drawing_ns));
    if (n > 0) {
        ssize_t ignored = ::pwrite(stats_fd, text, static_cast<std::size_t>(n), 0);
        (void)ignored;
    }
    counted_in_file = counted;
}

// At every wait: the stretch before it ends here.
void end_stretch() {
    if (stats_fd < 0) return;
    const std::uint64_t now = processor_ns();
    bool changed = counted.writes != counted_in_file.writes || counted.bytes != counted_in_file.bytes;
    if (moved_in_stretch) {
        ++drawings;
        last_drawing_ns = now - stretch_start_ns;
        drawing_ns += last_drawing_ns;
        changed = true;
    }
    if (changed) write_stats();
    moved_in_stretch = false;
    stretch_start_ns = now;
}

void open_stats(const std::string& path) {
    counted_in_file = line_counts{};
    drawings = drawing_ns = last_drawing_ns = 0;
    moved_in_stretch = false;
    if (stats_fd >= 0) ::close(stats_fd);
    stats_fd = -1;
    if (path.empty()) return;
    // A regular file only: a FIFO or a device there is left alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
    }
    stats_fd = fd;
    write_stats();
    stretch_start_ns = processor_ns();
}

// Everything pending goes out: in changes mode what differs on the shadow
// first, then the gathered bytes.
void send_pending(bool quiet) {
    if (send_changes && !writes_failing) shadow_sync();
    std::size_t kept = 0;
    char tail[longest_colour_tail];
    if (!quiet && colour_tail != no_tail && out_used - colour_tail <= sizeof tail) {
        kept = out_used - colour_tail;
        std::memcpy(tail, out_buffer + colour_tail, kept);
        out_used = colour_tail;
    }
    flush_output(quiet);
    std::memcpy(out_buffer, tail, kept);
    out_used = kept;
    colour_tail = kept > 0 ? 0 : no_tail;
    end_stretch();
}

// ---- the local-screen mirror ------------------------------------------------------

int clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

pc::text_screen& screen() { return local_screen(); }

void mirror_set_cursor(int column, int row) {
    pc::text_screen& s = screen();
    s.cursor_column = static_cast<std::uint8_t>(clamp(column, 0, pc::screen_columns - 1));
    s.cursor_row = static_cast<std::uint8_t>(clamp(row, 0, pc::screen_rows - 1));
    wrap_pending = false;
    screen_touched = true;
}

void mirror_scroll() {
    pc::text_screen& s = screen();
    for (int r = 1; r < pc::screen_rows; ++r)
        for (int c = 0; c < pc::screen_columns; ++c) s.cells[r - 1][c] = s.cells[r][c];
    for (int c = 0; c < pc::screen_columns; ++c) s.cells[pc::screen_rows - 1][c] = pc::cell{' ', attribute};
}

void mirror_new_line() {
    pc::text_screen& s = screen();
    int row = clamp(s.cursor_row, 0, pc::screen_rows - 1) + 1;
    if (row == pc::screen_rows) {
        mirror_scroll();
        row = pc::screen_rows - 1;
    }
    mirror_set_cursor(0, row);
}

void mirror_put(std::uint8_t c) {
    pc::text_screen& s = screen();
    if (wrap_pending && s.cursor_column == wrap_column && s.cursor_row == wrap_row) mirror_new_line();
    wrap_pending = false;
    int column = clamp(s.cursor_column, 0, pc::screen_columns - 1);
    int row = clamp(s.cursor_row, 0, pc::screen_rows - 1);
    s.cells[row][column] = pc::cell{c, attribute};
    if (column == pc::screen_columns - 1) {
        s.cursor_column = static_cast<std::uint8_t>(column);
        s.cursor_row = static_cast<std::uint8_t>(row);
        wrap_pending = true;
        wrap_column = column;
        wrap_row = row;
    } else {
        s.cursor_column = static_cast<std::uint8_t>(column + 1);
        s.cursor_row = static_cast<std::uint8_t>(row);
    }
    screen_touched = true;
}

void mirror_clear() {
    pc::clear(screen(), attribute);
    mirror_set_cursor(0, 0);
}

// Output went out (or, in changes mode, was laid onto the shadow) and the
// local screen follows it.
void after_output(std::size_t used_before, bool output_made) {
    if (output_made || out_used != used_before) note_output();
    if (screen_touched) {
        screen_touched = false;
        local_screen_changed();
    }
}

// ---- input -------------------------------------------------------------------

// True when a byte can be read now or within `timeout_ms` (-1: no limit).
// On a telnet line only data counts: the byte is read here, its commands
// consumed on the way. A hang-up is carrier loss.
bool input_ready(int timeout_ms) {
    if (pending_byte >= 0) return true;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int wait = timeout_ms;
        if (timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        struct pollfd p{in_fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (p.revents & POLLIN) {
            if (!telnet_line) return true;
            pending_byte = line_receive();
            if (pending_byte >= 0) return true;
            continue;
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) carrier_lost();
        return false;
    }
}

// The next byte once input_ready said so; -1 when it went meanwhile. End of
// input or a failing line is carrier loss.
int read_byte() {
    if (pending_byte >= 0) {
        int b = pending_byte;
        pending_byte = -1;
        return b;
    }
    return line_receive();
}

// The host's hold: everything so far is sent, then the caller's Enter (CR or
// LF) lets the output go on; other bytes typed meanwhile are dropped.
void hold() {
    send_pending(false);
    local_screen_current();
    for (;;) {
        if (!input_ready(-1)) continue;
        int b = read_byte();
        if (b == '\r' || b == '\n') return;
    }
}

// ---- shown files -----------------------------------------------------------------

struct file_state {
    bool ansi_art = false;
    bool after_cr = false;
    enum { text, escape, sequence } mode = text;
    int parameters[16] = {};
    int parameter_count = 0;
    bool private_sequence = false;
    int saved_column = 0;
    int saved_row = 0;
};
file_state shown_file;

int parameter(int index, int fallback) {
    if (index >= shown_file.parameter_count || shown_file.parameters[index] == 0) return fallback;
    return shown_file.parameters[index];
}

void follow_sgr() {
    int count = shown_file.parameter_count == 0 ? 1 : shown_file.parameter_count;
    for (int i = 0; i < count; ++i) {
        int p = i < shown_file.parameter_count ? shown_file.parameters[i] : 0;
        if (p == 0) attribute = 0x07;
        else if (p == 1) attribute = static_cast<std::uint8_t>(attribute | 0x08);
        else if (p == 5) attribute = static_cast<std::uint8_t>(attribute | 0x80);
        else if (p == 22) attribute = static_cast<std::uint8_t>(attribute & ~0x08);
        else if (p == 25) attribute = static_cast<std::uint8_t>(attribute & ~0x80);
        else if (p >= 30 && p <= 37) attribute = static_cast<std::uint8_t>((attribute & 0xF8) | pc_colour_of_ansi[p - 30]);
        else if (p == 39) attribute = static_cast<std::uint8_t>((attribute & 0xF8) | 0x07);
        else if (p >= 40 && p <= 47) attribute = static_cast<std::uint8_t>((attribute & 0x8F) | (pc_colour_of_ansi[p - 40] << 4));
        else if (p == 49) attribute = static_cast<std::uint8_t>(attribute & 0x8F);
    }
}

void erase_cells(int from_row, int from_column, int to_row, int to_column) {
    pc::text_screen& s = screen();
    for (int r = from_row; r <= to_row; ++r)
        for (int c = (r == from_row ? from_column : 0); c <= (r == to_row ? to_column : pc::screen_columns - 1); ++c)
            s.cells[r][c] = pc::cell{' ', attribute};
    screen_touched = true;
}

// An escape sequence of a shown file, as an ANSI terminal carries it out:
// colours, cursor moves and erasing; others leave the local screen alone.
void follow_sequence(char final_byte) {
    if (shown_file.private_sequence) return;
    pc::text_screen& s = screen();
    const int column = s.cursor_column;
    const int row = s.cursor_row;
    const int last_column = pc::screen_columns - 1;
    const int last_row = pc::screen_rows - 1;
    switch (final_byte) {
        case 'm': follow_sgr(); break;
        case 'H':
        case 'f': mirror_set_cursor(parameter(1, 1) - 1, parameter(0, 1) - 1); break;
        case 'A': mirror_set_cursor(column, row - parameter(0, 1)); break;
        case 'B': mirror_set_cursor(column, row + parameter(0, 1)); break;
        case 'C': mirror_set_cursor(column + parameter(0, 1), row); break;
        case 'D': mirror_set_cursor(column - parameter(0, 1), row); break;
        case 'J': {
            int p = shown_file.parameter_count > 0 ? shown_file.parameters[0] : 0;
            if (p == 0) erase_cells(row, column, last_row, last_column);
            else if (p == 1) erase_cells(0, 0, row, column);
            else if (p == 2) erase_cells(0, 0, last_row, last_column);
            break;
        }
        case 'K': {
            int p = shown_file.parameter_count > 0 ? shown_file.parameters[0] : 0;
            if (p == 0) erase_cells(row, column, row, last_column);
            else if (p == 1) erase_cells(row, 0, row, column);
            else if (p == 2) erase_cells(row, 0, row, last_column);
            break;
        }
        case 's':
            shown_file.saved_column = column;
            shown_file.saved_row = row;
            break;
        case 'u': mirror_set_cursor(shown_file.saved_column, shown_file.saved_row); break;
        default: break;
    }
}

// A byte inside an escape sequence of ANSI art: sent as it is and followed.
void sequence_byte(std::uint8_t c) {
    emit_byte(static_cast<char>(c));
    if (shown_file.mode == file_state::escape) {
        if (c == '[') {
            shown_file.mode = file_state::sequence;
            shown_file.parameter_count = 0;
            for (int& p : shown_file.parameters) p = 0;
            shown_file.private_sequence = false;
        } else {
            shown_file.mode = file_state::text;
        }
        return;
    }
    if (c >= '0' && c <= '9') {
        if (shown_file.parameter_count == 0) shown_file.parameter_count = 1;
        int& p = shown_file.parameters[shown_file.parameter_count - 1];
        if (p < 10000) p = p * 10 + (c - '0');
    } else if (c == ';') {
        if (shown_file.parameter_count == 0) shown_file.parameter_count = 1;
        if (shown_file.parameter_count < 16) shown_file.parameters[shown_file.parameter_count++] = 0;
    } else if (c >= 0x3C && c <= 0x3F) {
        shown_file.private_sequence = true;
    } else if (c >= 0x40 && c <= 0x7E) {
        follow_sequence(static_cast<char>(c));
        shown_file.mode = file_state::text;
    }
    // intermediate bytes (20h to 2Fh) change nothing here
}

void file_text_byte(std::uint8_t c) {
    pc::text_screen& s = screen();
    if (c == '\n') {
        if (!shown_file.after_cr) emit_byte('\r');
        emit_byte('\n');
        mirror_new_line();
    } else if (c == '\r') {
        emit_byte('\r');
        mirror_set_cursor(0, s.cursor_row);
    } else if (c == '\t') {
        emit_byte('\t');
        mirror_set_cursor((s.cursor_column / 8 + 1) * 8, s.cursor_row);
    } else if (shown_file.ansi_art && c == 0x1B) {
        emit_byte('\x1b');
        shown_file.mode = file_state::escape;
    } else if (shown_file.ansi_art && c == '\b') {
        emit_byte('\b');
        mirror_set_cursor(s.cursor_column - 1, s.cursor_row);
    } else if (shown_file.ansi_art && c == 0x07) {
        emit_byte('\a');
    } else {
        emit_glyph(c);
        mirror_put(c);
    }
    shown_file.after_cr = c == '\r';
}

}  // namespace

// ---- opening and closing -------------------------------------------------------

void terminal_set_stall_limit(int milliseconds) { stalled_line_limit_ms = milliseconds; }

void terminal_open(const settings& s, int input_fd, int output_fd) {
    in_fd = input_fd;
    out_fd = output_fd;
    signal_out_fd = output_fd;
    struct stat line_status{};
    out_is_socket = ::fstat(output_fd, &line_status) == 0 && S_ISSOCK(line_status.st_mode);
    out_charset = s.terminal_charset;
    console_is_local = s.local_console;
    out_used = 0;
    writes_failing = false;
    attribute = 0x07;
    attribute_known = false;
    colours_sent = 0;
    pending_byte = -1;
    wrap_pending = false;
    screen_touched = false;
    telnet_line = s.door_comm == comm_type::telnet;
    send_changes = s.output == output_mode::changes;
    colour_tail = no_tail;
    shadow_start(line_sink);
    counted = line_counts{};
    open_stats(s.output_stats_file);

    static bool exit_hook = false;
    if (!exit_hook) {
        std::atexit(at_exit);
        exit_hook = true;
    }
    // A caller who dropped must not kill the host through SIGPIPE: a write
    // that fails is carrier loss.
    ::signal(SIGPIPE, SIG_IGN);
    // The hand-back is in place before the terminal is changed.
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : handled_signals) sigaddset(&action.sa_mask, sig);
    for (int i = 0; i < signal_count; ++i) ::sigaction(handled_signals[i], &action, &previous_actions[i]);
    handlers_installed = true;

    if (::isatty(in_fd) && ::tcgetattr(in_fd, &saved_termios) == 0) {
        struct termios raw = saved_termios;
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        raw.c_cflag |= CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_active = 1;
        if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) raw_active = 0;
    }
    opened = true;
    if (telnet_line) {
        // The opening offers; a line already gone shows at the first flush.
        telnet_start(telnet);
        std::size_t n = telnet.reply_used;
        telnet.reply_used = 0;
        line_write(telnet.reply, n);
    }
}

void terminal_close() {
    if (!opened) return;
    send_pending(true);
    if (stats_fd >= 0) {
        write_stats();
        ::close(stats_fd);
        stats_fd = -1;
    }
    line_finish();
    give_back_now(TCSADRAIN);
    if (handlers_installed) {
        for (int i = 0; i < signal_count; ++i) ::sigaction(handled_signals[i], &previous_actions[i], nullptr);
        handlers_installed = false;
    }
    opened = false;
}

void terminal_flush() {
    if (opened) send_pending(false);
}

line_counts terminal_line_counts() { return counted; }

// ---- output ------------------------------------------------------------------------

void terminal_print(const char* bytes, std::size_t count) {
    std::size_t used_before = out_used;
    bool made = false;  // output that full mode sends bytes for
    for (std::size_t i = 0; i < count; ++i) {
        auto c = static_cast<std::uint8_t>(bytes[i]);
        if (c >= 1 && c <= 7) {
            if (put_attribute(colour_code_attributes[c - 1])) made = true;
        } else if (c == static_cast<std::uint8_t>(host::clear_screen_code)) {
            if (send_changes) shadow_clear(pen_in_force());
            else emit(clear_sequence);
            mirror_clear();
            made = true;
        } else if (c == static_cast<std::uint8_t>(host::new_line_code)) {
            if (send_changes) shadow_new_line(pen_in_force());
            else emit("\r\n");
            mirror_new_line();
            made = true;
        } else if (c == static_cast<std::uint8_t>(host::hold_code)) {
            if (made || out_used != used_before) note_output();
            hold();
            made = false;
            used_before = out_used;
        } else {
            if (send_changes) shadow_put(c, pen_in_force());
            else emit_glyph(c);
            mirror_put(c);
            made = true;
        }
    }
    after_output(used_before, made);
}

void terminal_goto(std::int16_t column, std::int16_t row) {
    std::size_t used_before = out_used;
    int c = column < 1 ? 1 : column;
    int r = row < 1 ? 1 : row;
    if (send_changes) {
        shadow_move(c - 1, r - 1);
    } else {
        char csi[24];
        std::snprintf(csi, sizeof csi, "\x1b[%d;%dH", r, c);
        emit(csi);
    }
    mirror_set_cursor(c - 1, r - 1);
    moved_in_stretch = true;
    after_output(used_before, true);
}

void terminal_set_attribute(std::uint8_t a) {
    std::size_t used_before = out_used;
    bool changed = put_attribute(a);
    after_output(used_before, changed);
}

void console_show_cell(int column, int row, pc::cell c) {
    if (!opened || !console_is_local) return;
    if (column < 0 || column >= pc::screen_columns || row < 0 || row >= pc::screen_rows) return;
    if (send_changes) shadow_sync();  // the caller's output so far comes first
    char csi[24];
    std::snprintf(csi, sizeof csi, "\x1b[%d;%dH", row + 1, column + 1);
    emit(save_cursor);
    emit(csi);
    emit_sgr(c.attribute);
    emit_glyph(c.character);
    if (attribute_known) emit_sgr(attribute);
    else emit(reset_sequence);
    emit(restore_cursor);
    if (send_changes) shadow_overlay(column, row, c.character, c.attribute);
}

void terminal_file_begin(bool ansi_art) {
    shown_file = file_state{};
    shown_file.ansi_art = ansi_art;
    if (send_changes) shadow_raw_begin(pen_in_force());
}

bool terminal_file_bytes(const char* bytes, std::size_t count) {
    std::size_t used_before = out_used;
    bool more = true;
    for (std::size_t i = 0; i < count; ++i) {
        auto c = static_cast<std::uint8_t>(bytes[i]);
        if (shown_file.mode != file_state::text) {
            sequence_byte(c);
            continue;
        }
        if (c == 0x1A) {  // DOS end of file; what follows is no text (a SAUCE record, say)
            more = false;
            break;
        }
        file_text_byte(c);
    }
    after_output(used_before, false);
    return more;
}

void terminal_file_end() {
    // The file may have left any colour on the caller's terminal.
    if (shown_file.ansi_art) {
        attribute_known = false;
        colours_sent = 1;
    }
    shown_file = file_state{};
    if (send_changes) shadow_raw_end();
}

// ---- input ---------------------------------------------------------------------------

int terminal_get_byte() {
    terminal_flush();
    if (!input_ready(0)) return -1;
    return read_byte();
}

bool terminal_byte_waiting() {
    terminal_flush();
    if (!input_ready(0)) return false;
    if (pending_byte < 0) pending_byte = read_byte();
    return pending_byte >= 0;
}

bool terminal_wait_input(int milliseconds) {
    terminal_flush();
    return input_ready(milliseconds < 0 ? 0 : milliseconds);
}

}  // namespace runtime
