// SPDX-License-Identifier: MIT
// The host's own small table of menu functions.
//
// Menu data is text from a menu entry: it names things, it never runs
// anything. A number the host does not know does nothing.
#include <string>

#include "host/host.h"

#include "runtime/files/files.h"
#include "runtime/menus.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

namespace {

// The longest base name a shown file may have.
constexpr std::size_t longest_base_name = 64;

// The first word of the data, when it is a plain base name: letters, digits,
// '_' and '-' only, so that no name can reach outside the system directory.
bool base_name(const char* data, std::string& name) {
    name.clear();
    const char* p = data;
    while (*p == ' ') ++p;
    for (; *p != '\0' && *p != ' '; ++p) {
        char c = *p;
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-';
        if (!plain || name.size() == longest_base_name) return false;
        name += c;
    }
    return !name.empty();
}

// The most of a shown file that is sent. ANSI art runs to tens of KiB; a
// larger file (a huge or sparse one, a log that keeps growing) would hold
// the caller far longer than any title should.
constexpr std::int32_t largest_shown_file = 256 * 1024;

// Sends an open text file to the caller, up to the length it had when it
// was opened and at most largest_shown_file bytes; the handle is closed.
// A line that goes meanwhile ends the sending.
void send_file(caller_terminal& terminal, std::int16_t handle, bool ansi_art) {
    char chunk[4096];
    std::int32_t length = file_length(handle);
    std::int32_t left = length < 0 ? 0 : length < largest_shown_file ? length : largest_shown_file;
    terminal.file_begin(ansi_art);
    while (left > 0) {
        const std::uint16_t wanted =
            static_cast<std::uint16_t>(left < static_cast<std::int32_t>(sizeof chunk) ? left : sizeof chunk);
        std::int16_t n = file_read(handle, chunk, wanted);
        if (n <= 0) break;
        left -= n;
        if (!terminal.file_bytes(chunk, static_cast<std::size_t>(n))) break;
    }
    terminal.file_end();
    file_close(handle);
}

// Function 5: shows the text file the data names, from the system
// directory: NAME.ANS (ANSI art: its escape sequences reach the caller) when
// there is one, else NAME.ASC (plain text). A caller whose terminal shows
// text only is shown NAME.ASC alone. Names are found without regard to case.
int show_text_file(const settings& s, caller_terminal& terminal, const char* data) {
    std::string name;
    if (!base_name(data, name)) return 0;
    std::int16_t handle = -1;
    if (!s.text_only) handle = file_open((s.system_dir + name + ".ANS").c_str(), host::open_shared_read);
    if (handle != -1) {
        send_file(terminal, handle, true);
        return 0;
    }
    handle = file_open((s.system_dir + name + ".ASC").c_str(), host::open_shared_read);
    if (handle != -1) send_file(terminal, handle, false);
    return 0;
}

struct menu_entry {
    std::int16_t number;
    int (*handler)(const settings& s, caller_terminal& terminal, const char* data);
};

constexpr menu_entry menu_functions[] = {
    {5, show_text_file},
};

}  // namespace

int run_menu_function(const settings& s, caller_terminal& terminal, std::int16_t number, const char* data) {
    for (const auto& f : menu_functions)
        if (f.number == number) return f.handler(s, terminal, data != nullptr ? data : "");
    return 0;
}

}  // namespace runtime
