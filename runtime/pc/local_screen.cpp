// SPDX-License-Identifier: MIT
// The local screen: the PC's 80x25 text page that the BIOS draws on and onto
// which the terminal mirrors what the caller is sent. It is shown to the
// operator on the console (BIOS drawing only: the caller's stream is there
// already) and, when a screen file is set, written to that file.
//
// The screen file, for an operator or a test to watch:
//   lines 1 to 25   the characters of rows 1 to 25, code page 437 shown as
//                   UTF-8, 80 characters each, trailing blanks kept (a 0
//                   byte shows as a blank)
//   lines 26 to 50  the attributes of rows 1 to 25: 80 two-digit upper-case
//                   hexadecimal numbers each, without separators
//   line 51         "cursor column C row R shape SS EE": the cursor's place,
//                   counted from 1, and its start and end scan lines in
//                   hexadecimal (a hidden cursor shows as shape 20 00)
// Every line ends with a line feed. The file is written to a temporary file
// in the same directory and renamed over the old one, so a reader always
// sees a whole screen.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/posix_calls.h"
#include "runtime/pc/code_page_437.h"
#include "runtime/pc/machine.h"

namespace runtime {

namespace {

// Caller's output comes in many small pieces; between two waits of the
// plug-in the file is written at most this often for them.
constexpr std::int64_t output_write_interval_ms = 50;

// The local screen and its file: one object.
struct local_screen_state {
    pc::text_screen screen;
    std::string screen_file;  // empty: no file
    bool show_bios_drawing = true;
    bool file_stale = false;  // the screen changed since the file was last written
    std::int64_t last_write_ms = 0;
    bool last_write_failed = false;
    mode_t file_mode = 0644;
    pc_show_function show_hook = nullptr;
    pc_line* line = nullptr;  // where the console is, when no hook is set
};
local_screen_state local;

std::int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = posix.write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the whole screen to a fresh file beside the screen file and renames
// it over that file. On failure the old file stays as it was.
bool write_screen_file() {
    const std::string text = local_screen_text(local.screen);
    const std::size_t slash = local.screen_file.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string(".") : local.screen_file.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? local.screen_file : local.screen_file.substr(slash + 1);
    std::string temporary = directory;
    if (temporary.back() != '/') temporary += '/';
    temporary += "." + base + ".XXXXXX";

    int fd = posix.mkstemp(temporary.data());
    if (fd < 0) return false;
    bool written = posix.fchmod(fd, local.file_mode) == 0 && write_all(fd, text);
    if (posix.close(fd) != 0) written = false;
    if (written && posix.rename(temporary.c_str(), local.screen_file.c_str()) == 0) return true;
    posix.unlink(temporary.c_str());
    return false;
}

// A file that cannot be written (its directory gone, a full disk) is tried
// again after this long, not at every poll.
constexpr std::int64_t failed_write_retry_ms = 1000;

void write_now() {
    local.last_write_ms = monotonic_ms();
    local.last_write_failed = !write_screen_file();
    if (!local.last_write_failed) local.file_stale = false;
}

void append_hex(std::string& text, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text += hex[(value >> shift) & 0xFu];
}

}  // namespace

std::string local_screen_text(const pc::text_screen& screen) {
    std::string text;
    text.reserve(pc::screen_rows * (pc::screen_columns * 3 + 1) + pc::screen_rows * (pc::screen_columns * 2 + 1) + 48);
    for (const auto& row : screen.cells) {
        for (const auto& c : row) append_utf8(text, cp437_character(c.character));
        text += '\n';
    }
    for (const auto& row : screen.cells) {
        for (const auto& c : row) append_hex(text, c.attribute, 2);
        text += '\n';
    }
    text += "cursor column " + std::to_string(screen.cursor_column + 1) + " row " +
            std::to_string(screen.cursor_row + 1) + " shape ";
    append_hex(text, screen.cursor_start, 2);
    text += ' ';
    append_hex(text, screen.cursor_end, 2);
    text += '\n';
    return text;
}

pc::text_screen& local_screen() { return local.screen; }

void pc_set_show(pc_show_function show) { local.show_hook = show; }

void local_screen_set_line(pc_line* line) { local.line = line; }

void local_screen_start(const std::string& file, bool show_on_console) {
    local.screen = pc::text_screen{};
    pc::clear(local.screen, 0x07);
    local.screen_file = file;
    local.show_bios_drawing = show_on_console;
    local.file_stale = false;
    local.last_write_failed = false;
    if (local.screen_file.empty()) return;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    local.file_mode = 0644 & ~mask;
    local.file_stale = true;
    write_now();  // the watcher sees the screen from the start
}

void local_screen_changed() {
    if (local.screen_file.empty()) return;
    local.file_stale = true;
    if (monotonic_ms() - local.last_write_ms >= output_write_interval_ms) write_now();
}

void local_screen_bios_changed(const pc::text_screen& before) {
    bool cell_changed = false;
    for (int row = 0; row < pc::screen_rows; ++row) {
        for (int column = 0; column < pc::screen_columns; ++column) {
            const pc::cell& now = local.screen.cells[row][column];
            const pc::cell& was = before.cells[row][column];
            if (now.character == was.character && now.attribute == was.attribute) continue;
            cell_changed = true;
            if (!local.show_bios_drawing) continue;
            if (local.show_hook != nullptr) local.show_hook(column, row, now);
            else if (local.line != nullptr) local.line->show_console_cell(column, row, now);
        }
    }
    if (local.screen_file.empty()) return;
    local.file_stale = true;
    // What the BIOS draws is usually followed by a wait that the PC does not
    // see (a pop-up stays while the host's delay runs), so cells go out at
    // once; a cursor that only moved is written at the next wait.
    if (cell_changed) write_now();
}

void local_screen_current() {
    if (!local.file_stale || local.screen_file.empty()) return;
    if (local.last_write_failed && monotonic_ms() - local.last_write_ms < failed_write_retry_ms) return;
    write_now();
}

}  // namespace runtime
