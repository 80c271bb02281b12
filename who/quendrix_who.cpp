// SPDX-License-Identifier: MIT
// quendrix-who: prints the board once and ends, as plain text for a
// terminal, a finger daemon or a login message, or as one JSON document.
//
// Exit status: 0 with the board printed; 1 when ONLINE.PRO does not open;
// 2 for an unusable setting or command line. With --check: 0 when the
// system directory holds no surprise for the board, 1 otherwise, 3 when the
// check cannot be written. Every failure is one line on standard error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/forms.h"
#include "board/start_up.h"
#include "who/system_check.h"

namespace {

enum class form { text, json };

struct request {
    form output = form::text;
    bool check = false;
};

std::vector<board::option> options_of(request& r) {
    return {
        {"--json", nullptr, "print one JSON document instead of the text table",
         [&r](const char*, std::string&) {
             r.output = form::json;
             return true;
         }},
        {"--check", nullptr, "look at the system directory as the plug-ins will: one line a finding",
         [&r](const char*, std::string&) {
             r.check = true;
             return true;
         }},
    };
}

constexpr board::tool_help help = {
    "quendrix-who",
    "[--json | --check]",
    "Prints who is online on every node of the board, once.\n",
    "Exit status: 0 printed; 1 ONLINE.PRO does not open; 2 unusable setting or option.\n"
    "With --check: 0 nothing found, 1 a finding (each one line), 3 the check\n"
    "cannot be written.\n",
};

}  // namespace

int main(int argc, char** argv) {
    request r;
    board::started tool;
    if (int status = board::start_up(argc, argv, help, options_of(r), tool); status >= 0) return status;
    const std::string& name = tool.name;
    const board::system& where = tool.where;
    if (r.check) {
        const who::check_result found = who::check_system(where.dir, where.node_count);
        std::string text = found.node_count_line + "\n";
        for (const auto& line : found.notes) text += line + "\n";
        for (const auto& line : found.findings) text += line + "\n";
        // A check whose lines did not reach the sysop is neither a clean
        // directory nor a finding.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "%s: cannot write the check to standard output: %s\n", name.c_str(),
                         std::strerror(errno));
            return 3;
        }
        return found.findings.empty() ? 0 : 1;
    }
    board::snapshot now;
    std::string error;
    if (!board::read_board(where, now, error)) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
        return 1;
    }
    const std::string text = r.output == form::json ? board::json_text(now) + "\n" : board::plain_text(now);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write the board to standard output\n", name.c_str());
        return 1;
    }
    return 0;
}
