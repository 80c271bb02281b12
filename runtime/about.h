// SPDX-License-Identifier: MIT
// --help and --version: the one time a plug-in's arguments are not a menu
// entry's parameters. A menu entry never passes either word alone, so the
// program answers it before anything else: no setting is read, no file
// touched, the terminal's modes are left as they are.
#pragma once

namespace runtime {

// What a program says about itself.
struct about_program {
    const char* name;   // "actset"
    const char* usage;  // the text after the "Usage:" line, ending with a new line
};

extern const about_program about_actset;
extern const about_program about_actrun;
extern const about_program about_actview;

// When the program's only argument is --help or --version, prints its usage
// or its version on standard output and returns the exit status: 0, or 1
// when standard output would not take the text. Otherwise returns -1 and
// does nothing.
int answer_help_or_version(int argc, char** argv, const about_program& about);

}  // namespace runtime
