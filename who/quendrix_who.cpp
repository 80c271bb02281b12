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
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/forms.h"
#include "board/start_up.h"
#include "web/history_store.h"
#include "who/host_check.h"
#include "who/system_check.h"

namespace {

// Turns the command line into a request and then follows one path to one printed result. The
// handlers from options_of, handed to start_up, fill the request; main refuses conflicting modes,
// then goes to history_work, to the directory check or to the board. Each path builds its complete
// output as one string before writing it, so a failure while gathering data leaves standard output
// empty. Write and flush are both checked, because the exit status tells a calling script whether
// the output arrived.
enum class form { text, json };

// Where quendrix-web's unit keeps the history.
constexpr char default_history[] = "/var/lib/quendrix-web/history.sqlite";

struct request {
    form output = form::text;
    bool check = false;
    int last = 0;  // 0: the board, not the history
    bool forget = false;
    std::string forget_name;
    std::string history;  // as --history gives it
    std::string work;  // the door host's work directory, for --check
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
        {"--work", "DIR", "with --check: the door host's work directory, for the calls of killed sessions",
         board::take_word(r.work, "--work wants a directory")},
        {"--last", "N", "print the last N calls of the history instead (N from 1 to 1000)",
         [&r](const char* v, std::string& e) {
             char* end = nullptr;
             long n = std::strtol(v, &end, 10);
             if (*v == '\0' || *end != '\0' || n < 1 || n > history::calls_at_most) {
                 e = "--last wants a whole number from 1 to 1000";
                 return false;
             }
             r.last = static_cast<int>(n);
             return true;
         }},
        {"--forget", "NAME", "erase every call of NAME (letters in any case) from the history",
         [&r](const char* v, std::string& e) {
             if (*v == '\0') {
                 e = "--forget wants a name";
                 return false;
             }
             r.forget = true;
             r.forget_name = v;
             return true;
         }},
        {"--history", "FILE",
         "the history quendrix-web keeps (default: QUENDRIX_HISTORY, else /var/lib/quendrix-web/history.sqlite)",
         board::take_word(r.history, "--history wants a file name")},
    };
}

// --last and --forget: the history, not the board.
int history_work(const request& r, const std::string& name) {
    history::store store;
    std::string error;
    const std::string file = history::file_named(r.history, default_history);
    if (!store.open(file, r.forget ? history::store::access::existing : history::store::access::read_only, error)) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
        return 1;
    }
    std::string text;
    if (r.forget) {
        int removed = store.forget(r.forget_name);
        if (removed < 0) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), store.error().c_str());
            return 1;
        }
        text = "erased " + std::to_string(removed) + (removed == 1 ? " call" : " calls") + " of " + r.forget_name + "\n";
    } else {
        std::vector<history::call> calls;
        if (!store.calls(r.last, 0, calls)) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), store.error().c_str());
            return 1;
        }
        text = r.output == form::json ? history::calls_json(calls, false) + "\n" : history::calls_text(calls);
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write to standard output\n", name.c_str());
        return 1;
    }
    return 0;
}

constexpr board::tool_help help = {
    "quendrix-who",
    "[--json | --check]\n"
    "       quendrix-who --check --work DIR\n"
    "       quendrix-who --last N [--json] [--history FILE]\n"
    "       quendrix-who --forget NAME [--history FILE]",
    "Prints who is online on every node of the board, once; with --last, the last\n"
    "calls that quendrix-web kept in its history.\n",
    "Exit status: 0 printed; 1 ONLINE.PRO does not open; 2 unusable setting or option.\n"
    "With --check: 0 nothing found, 1 a finding (each one line), 3 the check\n"
    "cannot be written.\n",
};

}  // namespace

int main(int argc, char** argv) {
    request r;
    board::started tool;
    // --check reports an unusable CONFIG.PRO as a finding; everything else
    // stops on it as the plug-ins do.
    tool.config_error_wanted = true;
    if (int status = board::start_up(argc, argv, help, options_of(r), tool); status >= 0) return status;
    const std::string& name = tool.name;
    if (!r.check && !tool.config_error.empty()) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), tool.config_error.c_str());
        return 2;
    }
    const board::system& where = tool.where;
    if ((r.last > 0) + r.forget + r.check > 1) {
        std::fprintf(stderr, "%s: --last, --forget and --check go one at a time\n", name.c_str());
        return 2;
    }
    if (r.check && r.output == form::json) {
        std::fprintf(stderr, "%s: --check prints text lines only: leave out --json\n", name.c_str());
        return 2;
    }
    if (!r.work.empty() && !r.check) {
        std::fprintf(stderr, "%s: --work goes with --check\n", name.c_str());
        return 2;
    }
    if (r.last > 0 || r.forget) return history_work(r, name);
    if (r.check) {
        who::check_result found = who::check_system(where.dir, where.node_count, tool.config_error);
        if (!r.work.empty()) who::check_host_work(where.dir, r.work, where.node_count, found);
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
