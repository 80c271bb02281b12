// SPDX-License-Identifier: MIT
// Output translation: the host's output stream, a byte stream in code page
// 437 with inline codes, made into what an ANSI terminal shows:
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
// The emulated PC's screen starts black and is drawn in light gray on
// black: a clear that comes before any colour was set clears in that
// colour, so that it erases to black on any terminal, whatever its own
// background.
//
// In the `changes` output mode the caller's terminal is sent only what
// changed on its screen: output is laid onto a shadow of the caller's screen
// (screen_shadow.h), and before each of those writes the cells that differ
// from what the terminal shows go out. A screen drawn again unchanged sends
// nothing. What the shadow cannot follow (a shown file, output before any
// colour is in force) goes out as it is, and its cells are sent again when
// they are next drawn.
//
// A caller whose terminal shows text only is given the plain lines of its
// screen (plain_text.h) at the end of each drawing, and nothing else: every
// other byte of output is left out at emit and emit_sgr, which all of it
// passes.
#include <cstdio>
#include <cstring>

#include "runtime/pc/code_page_437.h"
#include "runtime/run_log.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

using namespace terminal_parts;

namespace {

// The PC's start-up attribute: light gray on black.
constexpr std::uint8_t startup_attribute = 0x07;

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

// In cp437 mode a control byte that is no code is sent as this instead.
constexpr char control_stand_in = '?';

constexpr char save_cursor[] = "\x1b" "7";
constexpr char restore_cursor[] = "\x1b" "8";

// The pen, in full mode: a colour that is set is only recorded here; its
// SGR goes out just before the next byte that is not a colour (a glyph, a
// clear, a new line, a move), or at the end. A wait does not send colours
// that colour nothing yet (the viewer sets a colour on every pass of its
// wait). Every colour set goes out, in order; when more are waiting than
// the pen holds, the oldest goes out at once.
constexpr std::size_t pen_room = sizeof output_part::pen_waiting;

// The local screen's own drawing on the operator's console, gathered
// (output.pending_run): cells shown one after another along a row go out as
// one run, with one cursor save, move and restore. The run goes out before
// anything else is sent, the pen changes or anything is laid on the shadow,
// so the order on the line is the order of the calls. That rule lives in
// console_run_first, called only by the gates every output passes: append
// and flush_output (bytes), put_attribute (the pen), pen_in_force and
// sync_shadow (the shadow). The run's own bytes are not the plug-in's
// output (output_mark).

}  // namespace

// Writes the gathered output. A line that refuses it is lost (see
// line_lost); what is gathered then is dropped.
void caller_terminal::flush_output() {
    console_run_first();
    if (output.used > 0 && !line.lost) telnet_send(output.buffer, output.used);
    output.used = 0;
}

// Bytes into the gathered output as they are; a full buffer is written.
void caller_terminal::append(const char* bytes, std::size_t count) {
    console_run_first();
    output.appended += count;
    while (count > 0) {
        if (output.used == sizeof output.buffer) flush_output();
        std::size_t room = sizeof output.buffer - output.used;
        std::size_t n = count < room ? count : room;
        std::memcpy(output.buffer + output.used, bytes, n);
        output.used += n;
        bytes += n;
        count -= n;
    }
}

// The SGR of a PC attribute: foreground (bright as bold), blink, background.
void caller_terminal::emit_sgr(std::uint8_t a) {
    if (output.text_only) return;
    char sgr[24];
    std::snprintf(sgr, sizeof sgr, "\x1b[0;%s%s3%c;4%cm", (a & 0x08) ? "1;" : "", (a & 0x80) ? "5;" : "",
                  ansi_colour_digit[a & 0x07], ansi_colour_digit[(a >> 4) & 0x07]);
    append(sgr, std::strlen(sgr));
    signals.colours_sent = 1;
}

// The bytes one glyph takes on the line.
std::size_t caller_terminal::glyph_size(std::uint8_t c) const {
    if (output.out_charset == charset::cp437) return 1;
    char bytes[4];
    return static_cast<std::size_t>(utf8_encode(cp437_character(c), bytes));
}

void caller_terminal::emit_move(int column, int row) {
    char csi[32];
    std::snprintf(csi, sizeof csi, "\x1b[%d;%dH", row + 1, column + 1);
    emit(csi);
}

// The colour in force; true when it changed. It is sent with what it
// colours: in full mode before the next byte, in changes mode with the first
// cell drawn in it.
bool caller_terminal::put_attribute(std::uint8_t a) {
    console_run_first();
    output.startup_pending = false;
    if (output.pen_known && a == output.pen_attribute) return false;
    output.pen_attribute = a;
    output.pen_known = true;
    if (!output.send_changes) {
        if (output.pen_waiting_count == pen_room) {
            emit_sgr(output.pen_waiting[0]);
            for (std::size_t i = 1; i < pen_room; ++i) output.pen_waiting[i - 1] = output.pen_waiting[i];
            --output.pen_waiting_count;
        }
        output.pen_waiting[output.pen_waiting_count++] = a;
    }
    return true;
}

void caller_terminal::line_sink::move(int column, int row) { terminal_.emit_move(column, row); }
void caller_terminal::line_sink::pen(std::uint8_t attribute) { terminal_.emit_sgr(attribute); }
void caller_terminal::line_sink::glyph(std::uint8_t character) { terminal_.emit_glyph(character); }
void caller_terminal::line_sink::clear() { terminal_.emit(clear_sequence); }
void caller_terminal::line_sink::new_line() { terminal_.emit("\r\n"); }
std::size_t caller_terminal::line_sink::glyph_size(std::uint8_t character) { return terminal_.glyph_size(character); }
void caller_terminal::line_sink::erase_to_end() { terminal_.emit("\x1b[K"); }
void caller_terminal::line_sink::send(const char* bytes, std::size_t count) { terminal_.append(bytes, count); }

void caller_terminal::output_open(const settings& s) {
    output.out_charset = s.terminal_charset;
    output.console_is_local = s.local_console;
    output.used = 0;
    output.pen_attribute = 0x07;
    output.pen_known = false;
    output.text_only = s.text_only;
    output.send_changes = s.output == output_mode::changes && !output.text_only;
    output.pen_waiting_count = 0;
    output.startup_pending = true;
    output.repaint_asked = false;
    output.repaint_due = false;
    output.pending_run.count = 0;
    output.appended = 0;
    output.appended_for_console = 0;
    shadow.start(sink);
    plain_text_start(plain_text, sink);
}

void caller_terminal::send_pen() {
    for (std::size_t i = 0; i < output.pen_waiting_count; ++i) emit_sgr(output.pen_waiting[i]);
    output.pen_waiting_count = 0;
}

void caller_terminal::forget_pen() {
    send_pen();
    output.pen_known = false;
}

void caller_terminal::emit(const char* bytes, std::size_t count) {
    if (output.text_only) return;
    send_pen();
    append(bytes, count);
}

void caller_terminal::emit(const char* text) { emit(text, std::strlen(text)); }

void caller_terminal::emit_byte(char c) { emit(&c, 1); }

void caller_terminal::emit_glyph(std::uint8_t c) {
    if (output.out_charset == charset::cp437) {
        emit_byte((c < 0x20 || c == 0x7F) ? control_stand_in : static_cast<char>(c));
        return;
    }
    char bytes[4];
    emit(bytes, static_cast<std::size_t>(utf8_encode(cp437_character(c), bytes)));
}

// Asked before anything is laid on the shadow: the console's run goes first.
shadow_pen caller_terminal::pen_in_force() {
    console_run_first();
    return shadow_pen{output.pen_known, output.pen_attribute};
}

void caller_terminal::redraw_caller_screen() {
    if (output.text_only) {
        plain_text_give_whole(plain_text);
        return;
    }
    send_pen();
    const pc::text_screen& s = mirror_screen();
    append(reset_sequence, sizeof reset_sequence - 1);
    append(clear_sequence, sizeof clear_sequence - 1);
    for (int row = 0; row < pc::screen_rows; ++row) {
        emit_move(0, row);
        int drawn_in = -1;  // the attribute the terminal draws in now
        for (const pc::cell& c : s.cells[row]) {
            if (c.attribute != drawn_in) emit_sgr(c.attribute);
            drawn_in = c.attribute;
            emit_glyph(c.character);
        }
    }
    int wrap_column = 0;
    int wrap_row = 0;
    const bool wrap_waits = mirror_wrap_waiting(wrap_column, wrap_row);
    if (wrap_waits) {
        // The last cell written once more leaves the terminal waiting to wrap too.
        const pc::cell& c = s.cells[wrap_row][wrap_column];
        emit_move(wrap_column, wrap_row);
        emit_sgr(c.attribute);
        emit_glyph(c.character);
    } else {
        emit_move(s.cursor_column, s.cursor_row);
    }
    if (output.pen_known) emit_sgr(output.pen_attribute);
    else append(reset_sequence, sizeof reset_sequence - 1);
    if (output.send_changes) shadow.terminal_shows(s, wrap_waits, shadow_pen{output.pen_known, output.pen_attribute});
}

void caller_terminal::drawing_ends() {
    if (!opened || !output.text_only) return;
    const bool repaint = output.repaint_due;
    if (repaint) output.repaint_asked = output.repaint_due = false;
    if (take_resumed() || repaint) plain_text_give_whole(plain_text);
    plain_text_drawing_end(plain_text);
}

void caller_terminal::send_pending() {
    const bool repaint = output.repaint_due;
    if (repaint) output.repaint_asked = output.repaint_due = false;
    if ((take_resumed() || repaint) && !line.lost) redraw_caller_screen();
    if (output.send_changes && !line.lost) sync_shadow();
    flush_output();
    stats_end_stretch();
}

void caller_terminal::send_everything() {
    send_pen();
    send_pending();
}

std::uint64_t caller_terminal::output_mark() const { return output.appended - output.appended_for_console; }

void caller_terminal::console_run_first() {
    if (output.pending_run.count > 0) send_console_run();
}

void caller_terminal::sync_shadow() {
    console_run_first();
    shadow.sync();
}

// The gathered run: one save and move, a colour only where the attribute
// changes, the caller's colour and cursor put back.
void caller_terminal::send_console_run() {
    if (output.pending_run.count == 0) return;
    const int count = output.pending_run.count;
    output.pending_run.count = 0;  // what is emitted below must not send it again
    const std::uint64_t appended_before = output.appended;
    emit(save_cursor);
    emit_move(output.pending_run.column, output.pending_run.row);
    int drawn_in = -1;
    for (int i = 0; i < count; ++i) {
        const pc::cell& c = output.pending_run.cells[i];
        if (c.attribute != drawn_in) emit_sgr(c.attribute);
        drawn_in = c.attribute;
        emit_glyph(c.character);
    }
    if (output.pen_known) emit_sgr(output.pen_attribute);
    else emit(reset_sequence);
    emit(restore_cursor);
    output.appended_for_console += output.appended - appended_before;
    if (output.send_changes) {
        for (int i = 0; i < count; ++i)
            shadow.overlay(output.pending_run.column + i, output.pending_run.row, output.pending_run.cells[i].character,
                           output.pending_run.cells[i].attribute);
    }
}

void caller_terminal::flush() {
    if (opened) send_pending();
}

void caller_terminal::print(const char* bytes, std::size_t count) {
    run_log_output(bytes, count);
    std::uint64_t mark = output_mark();
    bool made = false;  // output that full mode sends bytes for
    for (std::size_t i = 0; i < count; ++i) {
        auto c = static_cast<std::uint8_t>(bytes[i]);
        if (c >= 1 && c <= 7) {
            if (put_attribute(colour_code_attributes[c - 1])) made = true;
        } else if (c == static_cast<std::uint8_t>(host::clear_screen_code)) {
            if (output.startup_pending && !output.pen_known) put_attribute(startup_attribute);
            output.startup_pending = false;
            if (output.send_changes) shadow.clear(pen_in_force());
            else emit(clear_sequence);
            mirror_clear();
            made = true;
        } else if (c == static_cast<std::uint8_t>(host::new_line_code)) {
            if (output.send_changes) shadow.new_line(pen_in_force());
            else emit("\r\n");
            mirror_new_line();
            made = true;
        } else if (c == static_cast<std::uint8_t>(host::hold_code)) {
            if (made || output_mark() != mark) mirror.pc.output_made();
            hold();
            made = false;
            mark = output_mark();
        } else {
            if (output.send_changes) shadow.put(c, pen_in_force());
            else emit_glyph(c);
            mirror_put(c);
            made = true;
        }
    }
    if (made && output.repaint_asked) output.repaint_due = true;
    after_output(mark, made);
}

void caller_terminal::go_to(std::int16_t column, std::int16_t row) {
    const std::uint64_t mark = output_mark();
    int c = column < 1 ? 1 : column;
    int r = row < 1 ? 1 : row;
    if (output.send_changes) {
        shadow.move(c - 1, r - 1);
    } else {
        char csi[24];
        std::snprintf(csi, sizeof csi, "\x1b[%d;%dH", r, c);
        emit(csi);
    }
    mirror_set_cursor(c - 1, r - 1);
    stats_note_move();
    if (output.repaint_asked) output.repaint_due = true;
    after_output(mark, true);
}

void caller_terminal::set_attribute(std::uint8_t a) {
    const std::uint64_t mark = output_mark();
    bool changed = put_attribute(a);
    after_output(mark, changed);
}

void caller_terminal::show_console_cell(int column, int row, pc::cell c) {
    if (!opened || !output.console_is_local || output.text_only) return;
    if (column < 0 || column >= pc::screen_columns || row < 0 || row >= pc::screen_rows) return;
    console_run& r = output.pending_run;
    if (r.count > 0 && (row != r.row || column != r.column + r.count)) send_console_run();  // a new run begins
    if (r.count == 0) {
        if (output.send_changes) shadow.sync();  // the caller's output so far comes first
        r.column = column;
        r.row = row;
    }
    r.cells[r.count++] = c;
}

}  // namespace runtime
