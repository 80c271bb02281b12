// SPDX-License-Identifier: MIT
// The caller's terminal: the line to the caller, the host's output stream
// translated for an ANSI terminal, keys, shown files, and raw mode with its
// hand-back on every way out. It is a value: the host owns one and passes
// it to what works on it. Its parts are in parts.h, each worked by the
// procedures of its own file (see terminal.cpp for the list). The ways out
// (raw mode, the signal handlers and the hand-back they make) are the
// process's: they follow the terminal opened last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/video.h"
#include "runtime/pc/machine.h"
#include "runtime/settings.h"
#include "runtime/terminal/parts.h"
#include "runtime/terminal/screen_shadow.h"

namespace runtime {

class caller_terminal final : public pc_line {
public:
    // The terminal mirrors what it sends onto the local screen of `pc`.
    explicit caller_terminal(pc_view pc = the_pc());
    caller_terminal(const caller_terminal&) = delete;
    caller_terminal& operator=(const caller_terminal&) = delete;

    // Raw mode when the input is a terminal; installs the hand-back on every
    // way out. The caller's line is standard input and output unless other
    // descriptors are given.
    void open(const settings& s, int input_fd = 0, int output_fd = 1);
    void close();  // gives the terminal back as it was; safe to call twice
    // The host's output stream: colour codes, clear screen, new line, the
    // hold byte and code page 437 text, translated for the caller's terminal
    // and mirrored onto the local screen.
    void print(const char* bytes, std::size_t count);
    void go_to(std::int16_t column, std::int16_t row);
    void set_attribute(std::uint8_t attribute);
    // Non-blocking input: the next byte, or -1 when none is there. End of
    // input or a hang-up is carrier loss (see line_lost).
    int get_byte();
    bool byte_waiting();
    // Waits up to `milliseconds` for input on the caller's line; true when a
    // byte is there. Output is flushed first.
    bool wait_input(int milliseconds) override;
    // Waits `milliseconds` whatever comes in meanwhile; a hang-up (carrier
    // loss) or a signal ends it early. Output is flushed first.
    void sleep(int milliseconds) override;
    // Waits `milliseconds` whatever comes in or happens on the line; a signal
    // does not shorten it. Output is flushed and the local screen written first.
    void pause(int milliseconds);
    // How many input bytes were taken from the line so far (keys read, bytes
    // the hold consumed): a change tells that the input waiting may differ.
    std::uint64_t bytes_taken() override;
    void flush();
    // The caller is gone (carrier loss): the line refused output, ended or
    // hung up. The terminal records it and returns; from then on nothing more
    // is sent or read, and the plug-in is ended by the service that noticed it.
    bool line_lost() const { return line.lost; }
    // How long a socket line may take no byte at all before the caller counts
    // as gone (carrier loss); 60 seconds unless set.
    void set_stall_limit(int milliseconds) { line.stall_limit_ms = milliseconds; }
    // What went out on the caller's line since open.
    line_counts line_counted() const { return line.counted; }
    // Shows a changed local-screen cell on the operator's console (when the
    // caller's terminal is the console), leaving the caller's cursor and
    // colour as they were. Column and row count from 0, as the local screen
    // does. Cells shown one after another along a row go out as one run,
    // before anything else is sent.
    void show_console_cell(int column, int row, pc::cell c) override;
    // A text file shown to the caller by a menu function, given in pieces as
    // it is read: new lines are sent as CR LF, the text ends at a DOS
    // end-of-file byte (1Ah). With `ansi_art` the escape sequences that art
    // uses (colours, cursor moves, erasing, cursor save and restore) reach
    // the caller and are followed on the local screen, and every other
    // sequence is dropped whole; otherwise control bytes are shown as
    // harmless glyphs. Returns false once the end-of-file byte was met or
    // the line is lost.
    void file_begin(bool ansi_art);
    bool file_bytes(const char* bytes, std::size_t count);
    void file_end();

private:
    // ---- line.cpp: the line -----------------------------------------------------
    // Takes the descriptors and starts afresh: nothing refused, nothing counted.
    void line_open(int input_fd, int output_fd);
    // The one way bytes go out to the caller's line, as they are; false once
    // the line refused bytes.
    bool line_write(const char* bytes, std::size_t count);
    // The one way bytes come in: the next byte typed ahead, or -1 when none
    // is there now. End of input or a failing line is carrier loss:
    // recorded, and -1.
    int line_read();
    // Waits up to `timeout_ms` (-1: no limit) until line_read has a byte;
    // false when the time is up or the line is lost.
    bool line_wait(int timeout_ms);
    // Waits up to `timeout_ms` for the line to hang up, whatever comes in
    // meanwhile; true when it did (carrier loss, recorded). A signal ends the
    // wait early.
    bool line_wait_hang_up(int timeout_ms);
    // The next byte typed ahead, not taken; -1 when none waits.
    int line_next_typed();
    // At the end: a socket line is left holding what was typed ahead and not
    // taken.
    void line_give_back();
    void line_refuse();
    ssize_t line_read_some(void* area, std::size_t count, int flags);
    void line_forget_taken();
    void line_keep_newest(const char* block, std::size_t n);
    void line_read_flood();
    bool line_fill();
    void telnet_dropped(const char* bytes, std::size_t count);

    // ---- wait.cpp: the one wait -------------------------------------------------
    // Waits up to `timeout_ms` (-1: no limit) for `what`; a signal ends it
    // early (interrupted). Waits for input, hang-up and time bring the
    // terminal up to date first.
    terminal_parts::woke wait_on_line(terminal_parts::wait_for what, int timeout_ms);
    // Brings the terminal up to date, as before every sleep: output sent,
    // the statistics' stretch ended, the local-screen file written.
    void before_sleep();

    // ---- telnet.cpp: telnet on the line -----------------------------------------
    // Puts telnet on the line when `telnet_wanted`; nothing is sent.
    void telnet_open(bool telnet_wanted);
    // Data for the caller, in the line's own form (FFh doubled on telnet).
    bool telnet_send(const char* bytes, std::size_t count);
    // The caller's next data byte, or -1 when there is none now or the byte
    // read belonged to a telnet command.
    int telnet_receive();
    // At the end: the rest of a last Enter is taken from the line, and what
    // was typed ahead after it is left there.
    void telnet_finish();
    void telnet_reply();

    // ---- output.cpp: output translation -----------------------------------------
    void output_open(const settings& s);
    void emit(const char* bytes, std::size_t count);
    void emit(const char* text);
    void emit_byte(char c);
    // One code page 437 glyph as the caller's terminal shows it.
    void emit_glyph(std::uint8_t c);
    void emit_sgr(std::uint8_t a);
    void emit_move(int column, int row);
    std::size_t glyph_size(std::uint8_t c) const;
    shadow_pen pen_in_force();
    // The plug-in's own output so far: bytes gathered for the line, the
    // console's runs not counted. It grows when output is made.
    std::uint64_t output_mark() const;
    // Everything pending goes out: in changes mode what differs on the
    // shadow first, then the gathered bytes. A colour that colours nothing
    // yet stays.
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
    void ask_repaint() { output.repaint_asked = true; }
    // The plug-in looks for a key, waits for Enter or ends: for a text-only
    // caller what it drew since the last time goes out as plain lines.
    void drawing_ends();
    bool put_attribute(std::uint8_t a);
    void append(const char* bytes, std::size_t count);
    void flush_output();
    void console_run_first();
    void send_console_run();
    void sync_shadow();

    // ---- stats.cpp: what went out, for whoever measures it ----------------------
    void stats_open(const std::string& path);
    void stats_close();
    // The plug-in moved the cursor: the stretch it is in is a drawing.
    void stats_note_move() { stats.moved_in_stretch = true; }
    // At every wait: the stretch before it ends here.
    void stats_end_stretch();
    void stats_write();

    // ---- mirror.cpp: the local-screen mirror ------------------------------------
    void mirror_open();
    void mirror_set_cursor(int column, int row);
    void mirror_new_line();
    void mirror_put(std::uint8_t c);
    void mirror_clear();
    // The cell the cursor has just written at the last column, waiting to
    // wrap (as an ANSI terminal does); false when the cursor does not wait.
    bool mirror_wrap_waiting(int& column, int& row) const;
    // Erases the cells from one place to another, both included, in the pen.
    void mirror_erase(int from_row, int from_column, int to_row, int to_column);
    // Output went out (or, in changes mode, was laid onto the shadow) and the
    // local screen follows it. `mark_before` is output_mark() before it.
    void after_output(std::uint64_t mark_before, bool output_made);
    pc::text_screen& mirror_screen() const { return *mirror.pc.screen; }
    pc::cell mirror_blank() const { return pc::cell{' ', output.pen_attribute}; }

    // ---- input.cpp: keys and the hold -------------------------------------------
    void input_open();
    // The host's hold: everything so far is sent, then the caller's Enter
    // lets the output go on.
    void hold();
    bool input_ready(int timeout_ms);
    int input_take_byte();

    // ---- shown_file.cpp: files a menu function shows ----------------------------
    void file_follow_sgr();
    void file_follow_sequence(char final_byte);
    void file_text_byte(std::uint8_t c);
    bool file_byte(std::uint8_t c);

    // ---- ways_out.cpp: raw mode, signals, the hand-back -------------------------
    // Installs the hand-back on every way out, then takes raw mode.
    void ways_out_install(int input_fd, int output_fd);
    void ways_out_install_one(int number, void (*handler)(int, siginfo_t*, void*), void (*plain)(int), bool always);
    void ways_out_handled(sigset_t& set) const;
    // The bytes the line took of these.
    std::size_t way_out_send(const char* bytes, std::size_t count);

    // The shadow and a text-only caller's lines reach the line through the
    // output's translation.
    class line_sink final : public shadow_sink, public plain_text_line {
    public:
        explicit line_sink(caller_terminal& t) : terminal_(t) {}
        void move(int column, int row) override;
        void pen(std::uint8_t attribute) override;
        void glyph(std::uint8_t character) override;
        void clear() override;
        void new_line() override;
        std::size_t glyph_size(std::uint8_t character) override;
        void erase_to_end() override;
        void send(const char* bytes, std::size_t count) override;  // as they are

    private:
        caller_terminal& terminal_;
    };

    bool opened = false;
    terminal_parts::line_part line;
    terminal_parts::telnet_part telnet;
    terminal_parts::output_part output;
    terminal_parts::mirror_part mirror;
    terminal_parts::stats_part stats;
    terminal_parts::input_part input;
    terminal_parts::ways_out_part ways_out;
    terminal_parts::shown_file_part shown_file;
    plain_text_state plain_text;  // a text-only caller's screen
    screen_shadow shadow;
    line_sink sink{*this};
};

}  // namespace runtime
