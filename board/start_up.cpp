// SPDX-License-Identifier: MIT
#include "board/start_up.h"

#include <cstdio>

namespace board {

int start_up(int argc, char** argv, const tool_help& help, std::vector<option> options, started& out) {
    out.name = program_name(argc > 0 ? argv[0] : nullptr, help.fallback_name);
    bool show_help = false;
    bool show_version = false;
    options.push_back({"--help", nullptr, "show this help and end", [&show_help](const char*, std::string&) {
                           show_help = true;
                           return true;
                       }});
    options.push_back({"--version", nullptr, "show the version and end", [&show_version](const char*, std::string&) {
                           show_version = true;
                           return true;
                       }});
    std::string error;
    if (!parse_command_line(argc, argv, options, error)) {
        std::fprintf(stderr, "%s: %s (see --help)\n", out.name.c_str(), error.c_str());
        return 2;
    }
    if (show_help) {
        std::printf(
            "Usage: %s %s\n"
            "%s"
            "\n"
            "%s"
            "\n"
            "Settings (environment): QUENDRIX_SYSTEM_DIR (the system directory, default\n"
            "the current one), QUENDRIX_NODES (the node count, default CONFIG.PRO's).\n"
            "%s",
            out.name.c_str(), help.usage, help.about, option_help(options).c_str(), help.exit_status);
        return 0;
    }
    if (show_version) {
        std::printf("%s (Quendrix) %s\n", out.name.c_str(), version);
        return 0;
    }
    if (!read_system(out.where, error, out.config_error_wanted ? &out.config_error : nullptr)) {
        std::fprintf(stderr, "%s: %s\n", out.name.c_str(), error.c_str());
        return 2;
    }
    return -1;
}

}  // namespace board
