// SPDX-License-Identifier: MIT
// What both who-is-online tools do before their own work: take the command
// line by the tool's table of options (with --help and --version added),
// print the help or the version when asked, and read the system settings.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/command_line.h"

namespace board {

// The parts of a tool's --help that are its own.
struct tool_help {
    const char* fallback_name;  // the name when the program's own gives none
    const char* usage;          // what follows "Usage: NAME "
    const char* about;          // the lines after the usage line, each ending with '\n'
    const char* exit_status;    // the lines after the settings, each ending with '\n'
};

struct started {
    std::string name;  // the program's name as it was started
    system where;
    // Set before the start-up: an unusable CONFIG.PRO does not end it, and
    // why goes into `config_error` (the tool decides).
    bool config_error_wanted = false;
    std::string config_error;
    // Set before the start-up (read after the options): the settings are
    // read on a thread of their own for half this long at most. A system
    // directory that does not answer in time (a stalled network file
    // system) is taken as given, with QUENDRIX_NODES or one node, and
    // `settings_late` says so.
    const std::chrono::milliseconds* settings_deadline = nullptr;
    bool settings_late = false;
};

// Takes the options (the tool's own, then --help and --version) and the
// settings. Returns -1 to go on with `out` filled; otherwise the exit
// status to end with: 0 after --help or --version (printed on standard
// output), 2 for an unusable option or setting (one line on standard
// error, with the program's name).
int start_up(int argc, char** argv, const tool_help& help, std::vector<option> options, started& out);

}  // namespace board
