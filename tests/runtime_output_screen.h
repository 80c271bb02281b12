// SPDX-License-Identifier: MIT
// The caller's screen as a real terminal emulator (libvterm) shows it, and
// the runtime's terminal over pipes in either output mode, for the output
// tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdio>
#include <string>

#include "runtime/pc/machine.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/host_terminal.h"

namespace output_test {

// An 80x25 terminal fed the bytes of the caller's line.
class emulated_screen {
public:
    explicit emulated_screen(bool utf8 = true) : vt_(vterm_new(25, 80)) {
        vterm_set_utf8(vt_, utf8 ? 1 : 0);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~emulated_screen() { vterm_free(vt_); }
    emulated_screen(const emulated_screen&) = delete;
    emulated_screen& operator=(const emulated_screen&) = delete;

    void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    // A cell as the eye sees it: the character (an erased cell is a blank),
    // foreground, background, bold and blink.
    std::string cell(int column, int row) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{row, column}, &c);
        char text[64];
        std::snprintf(text, sizeof text, "U+%04X fg %s bg %s%s%s", c.chars[0] == 0 ? 0x20u : c.chars[0],
                      colour(c.fg).c_str(), colour(c.bg).c_str(), c.attrs.bold ? " bold" : "",
                      c.attrs.blink ? " blink" : "");
        return text;
    }
    std::string character_row(int row) const {
        std::string text;
        for (int column = 0; column < 80; ++column) {
            VTermScreenCell c{};
            vterm_screen_get_cell(screen_, VTermPos{row, column}, &c);
            text += (c.chars[0] >= 0x20 && c.chars[0] < 0x7F) ? static_cast<char>(c.chars[0]) : (c.chars[0] ? '#' : ' ');
        }
        return text;
    }
    std::string cursor() const {
        VTermPos p{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
        return "column " + std::to_string(p.col + 1) + " row " + std::to_string(p.row + 1);
    }

private:
    static std::string colour(const VTermColor& c) {
        if (VTERM_COLOR_IS_DEFAULT_FG(&c)) return "default";
        if (VTERM_COLOR_IS_DEFAULT_BG(&c)) return "default";
        if (VTERM_COLOR_IS_INDEXED(&c)) return std::to_string(c.indexed.idx);
        return "rgb(" + std::to_string(c.rgb.red) + "," + std::to_string(c.rgb.green) + "," +
               std::to_string(c.rgb.blue) + ")";
    }
    VTerm* vt_;
    VTermScreen* screen_;
};

// Where two screens differ: the first few cells, and the cursors; empty
// when they are the same.
inline std::string differences(const emulated_screen& a, const emulated_screen& b) {
    std::string found;
    int shown = 0;
    for (int row = 0; row < 25; ++row) {
        for (int column = 0; column < 80; ++column) {
            std::string x = a.cell(column, row), y = b.cell(column, row);
            if (x == y) continue;
            if (shown++ < 5)
                found += "cell column " + std::to_string(column + 1) + " row " + std::to_string(row + 1) + ": " + x +
                         " / " + y + "\n";
        }
    }
    if (shown > 5) found += std::to_string(shown - 5) + " more cells differ\n";
    if (a.cursor() != b.cursor()) found += "cursor: " + a.cursor() + " / " + b.cursor() + "\n";
    if (!found.empty()) {
        found += "rows:\n";
        for (int row = 0; row < 25; ++row) found += "  " + a.character_row(row) + " | " + b.character_row(row) + "\n";
    }
    return found;
}

// The runtime's terminal over two pipes: what it sends is read back, what
// the caller types is written in beforehand.
class piped_terminal {
public:
    piped_terminal() {
        if (::pipe(input_) != 0 || ::pipe(output_) != 0) std::abort();
        ::fcntl(output_[0], F_SETFL, O_NONBLOCK);
        ::fcntl(output_[1], F_SETPIPE_SZ, 1 << 20);  // a whole session fits: the test never blocks
    }
    ~piped_terminal() {
        close();
        for (int fd : {input_[0], input_[1], output_[0], output_[1]}) ::close(fd);
    }
    piped_terminal(const piped_terminal&) = delete;
    piped_terminal& operator=(const piped_terminal&) = delete;

    void open(runtime::output_mode mode, bool console = true, runtime::charset set = runtime::charset::utf8) {
        runtime::settings s;
        s.output = mode;
        s.local_console = console;
        s.terminal_charset = set;
        runtime::pc_start(s);
        test_terminal().open(s, input_[0], output_[1]);
        open_ = true;
    }
    void close() {
        if (open_) test_terminal().close();
        open_ = false;
    }
    void type(const std::string& bytes) {
        if (::write(input_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    }
    // What reached the line so far (pending output is sent first while open).
    std::string sent() {
        if (open_) test_terminal().flush();
        std::string all;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(output_[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }

private:
    int input_[2] = {-1, -1};
    int output_[2] = {-1, -1};
    bool open_ = false;
};

inline void print(const std::string& bytes) { test_terminal().print(bytes.data(), bytes.size()); }

}  // namespace output_test
