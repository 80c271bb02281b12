// SPDX-License-Identifier: MIT
// Every setting of the real host, as read from the environment before the
// plug-in starts (settings.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace runtime {

enum class charset { utf8, cp437 };

enum class multitasker {
    none,
    general,
    windows,
    os2,
    desqview,
    topview,
    taskview,
    doubledos,
};

// What the caller's line is sent: every piece of output as it comes, or
// only the cells of the caller's screen that changed (screen_shadow.h).
enum class output_mode { full, changes };

// How a door reaches its caller, as the drop file's first line gives it.
enum class comm_type { local = 0, serial = 1, telnet = 2 };

struct settings {
    std::string system_dir;  // ends with '/'
    std::int16_t node_number = 1;
    std::int16_t node_count = 1;
    charset terminal_charset = charset::utf8;
    multitasker environment = multitasker::general;
    std::string local_screen_file;  // empty: none
    bool local_console = true;      // the caller's terminal is the operator's console
    // Door mode (QUENDRIX_DROPFILE): over a serial or telnet line the caller
    // is reached through the inherited descriptor `door_handle` instead of
    // standard input and output.
    comm_type door_comm = comm_type::local;
    int door_handle = -1;
    // The drop file says the caller's terminal shows text only (emulation
    // 0): the caller gets plain lines (plain_text.h), never an escape sequence.
    bool text_only = false;
    // A drop file of type 1 or 2 is in use.
    bool door_session() const { return door_comm != comm_type::local; }
    // QUENDRIX_OUTPUT: changes by default for door sessions, else full.
    output_mode output = output_mode::full;
    // QUENDRIX_OUTPUT_STATS: a file kept up to date with what went out on
    // the caller's line (terminal.cpp); empty: none.
    std::string output_stats_file;
};

// The highest node number: node_number is a signed 16-bit value.
constexpr long max_node_number = 32767;

// Decimal digits only (no sign, no blanks), from `low` to `high`.
bool parse_digits(const std::string& text, long low, long high, long& out);

// Reads every setting. On an unusable value returns false and sets `error`
// to one line (without its line end) for standard error.
bool read_settings(settings& out, std::string& error);
// Only the system directory and the node count, with the same checks: for
// the tools that read the board outside the plug-ins. With `config_error`,
// a CONFIG.PRO that cannot give the count is no error: the count is 1 and
// why is in `*config_error` (for a check that reports it).
bool read_system_settings(settings& out, std::string& error, std::string* config_error = nullptr);
// A value as a message may show it: control bytes and bytes beyond ASCII
// become '?', and a long value is cut.
std::string shown(const char* value);

}  // namespace runtime
