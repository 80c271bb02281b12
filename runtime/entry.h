// SPDX-License-Identifier: MIT
// The kit's entry code (entry.cpp): what each executable's main calls.
#pragma once

namespace runtime {

using entry_point = void (*)(int argc, char** argv);
// Reads the settings, builds the host, hands the plug-in its argument list
// and ends with it. Returns the process status.
int start_plugin(int argc, char** argv, entry_point entry);
// Ends the plug-in, the one orderly shutdown: the last output goes out, the
// terminal is given back, the last local screen is written; exit status 0.
[[noreturn]] void end_plugin();

}  // namespace runtime
