// SPDX-License-Identifier: MIT
// Starts the real plug-in programs for a simulated caller, the way the host
// starts them from a menu entry: on that caller's node, in the system
// directory, with the entry's parameter words as arguments.
#pragma once

#include <string>
#include <vector>

namespace demo {

struct plugin_run {
    bool ran = false;   // the program was started and ended by itself
    int status = -1;    // its exit status when it ran
    std::string error;  // one line when it did not run or did not end
};

// Runs `program` with `arguments` (entry 0 excluded) and waits for it, at
// most `timeout_ms`; a program still running then is killed. The program
// gets the environment of this process without any QUENDRIX_ setting of
// its own, plus QUENDRIX_SYSTEM_DIR and QUENDRIX_NODE; standard input and
// output are /dev/null (a simulated caller has no terminal), standard error
// is this process's. It runs in a session of its own, so it can never reach
// the terminal the board is shown on.
plugin_run run_plugin(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& system_dir, int node, int timeout_ms = 5000);

}  // namespace demo
