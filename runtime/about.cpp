// SPDX-License-Identifier: MIT
// --help and --version of the plug-ins' programs.
#include "runtime/about.h"

#include <cstdio>
#include <cstring>

namespace runtime {

namespace {

// Where the settings are described, the same for all three programs.
constexpr char settings_help[] =
    "Settings come from the environment: QUENDRIX_SYSTEM_DIR, QUENDRIX_NODE,\n"
    "QUENDRIX_NODES, QUENDRIX_CHARSET, QUENDRIX_MULTITASKER, QUENDRIX_LOCAL_SCREEN,\n"
    "QUENDRIX_DROPFILE, QUENDRIX_OUTPUT, QUENDRIX_OUTPUT_STATS, QUENDRIX_LOG.\n"
    "--help or --version as the only argument prints this text or the version.\n";

}  // namespace

// The extern declaration in the header gives these const objects external linkage; without it they
// would be local to this file.
const about_program about_actset = {
    "actset",
    "  actset ACTIVITY\n"
    "Records ACTIVITY as what the caller on this node is doing: the node's\n"
    "activity file QUENDRIX.<node> in the system directory, shown by actview.\n"};

const about_program about_actrun = {
    "actrun",
    "  actrun ACTIVITY MENU-NUMBER [DATA1 DATA2 DATA3]\n"
    "Records ACTIVITY as actset does, then runs the host's menu function\n"
    "MENU-NUMBER with the data words (5: show the text file DATA1.ANS or\n"
    "DATA1.ASC from the system directory).\n"};

// The interval limits and the two default texts are written out again here, so a change to the
// viewer's constants needs the same change in this text.
const about_program about_actview = {
    "actview",
    "  actview INTERVAL [SYSOP-TEXT [WAITING-TEXT]]\n"
    "Shows a live table of every node (node, user, where from, what they are\n"
    "doing), drawn every INTERVAL + 1 seconds (INTERVAL 1 to 10) until Enter,\n"
    "Escape, S or s. SYSOP-TEXT and WAITING-TEXT replace \"Currently In Use By\n"
    "The SysOp\" and \"Waiting For A Call\".\n"};

int answer_help_or_version(int argc, char** argv, const about_program& about) {
    // argc counts the program name, so "actview --help 5" has 3 and gets -1. The null test comes
    // first because strcmp needs a string.
    if (argc != 2 || argv[1] == nullptr) return -1;
    if (std::strcmp(argv[1], "--help") == 0) {
        // The usage and settings texts bring their own line ends, so the format puts nothing
        // between them.
        std::printf("Usage:\n%s%sSee %s(1).\n", about.usage, settings_help, about.name);
    } else if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (Quendrix) %s\n", about.name, QUENDRIX_VERSION);
    } else {
        return -1;
    }
    // printf may only fill the buffer, so a full disk can show up first at the flush; ferror also
    // catches a write that failed earlier.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace runtime
