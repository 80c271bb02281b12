// SPDX-License-Identifier: MIT
#include "board/start_up.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace board {

namespace {

// The settings as given, without a look at the system directory.
system as_given() {
    system where;
    const char* dir = std::getenv("QUENDRIX_SYSTEM_DIR");
    if (dir != nullptr && *dir != '\0') {
        where.dir = dir;
    } else if (char* cwd = ::getcwd(nullptr, 0)) {
        where.dir = cwd;
        // With a null buffer getcwd allocates the string itself, so it has to be freed here.
        std::free(cwd);
    }
    if (where.dir.empty() || where.dir.back() != '/') where.dir += '/';
    const char* nodes = std::getenv("QUENDRIX_NODES");
    char* end = nullptr;
    // strtol leaves `end` at the first character it did not take, so "4" is used while "4x" is
    // not. An empty value, 0 and 1000 fall back to one node as well.
    const long n = nodes != nullptr ? std::strtol(nodes, &end, 10) : 0;
    where.node_count = nodes != nullptr && *nodes != '\0' && *end == '\0' && n >= 1 && n <= 999 ? static_cast<int>(n) : 1;
    return where;
}

// read_system on a thread of its own, waited for `deadline` at most; false
// in `in_time` when it did not end by then (the thread is left to end when
// the file system lets it).
bool read_system_within(std::chrono::milliseconds deadline, started& out, std::string& error, bool& in_time) {
    struct result {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        bool ok = false;
        system where;
        std::string error, config_error;
    };
    // Shared by both threads, because the reader may outlive this call: whatever it writes must
    // not lie on this stack or in `out`.
    auto r = std::make_shared<result>();
    const bool config_wanted = out.config_error_wanted;
    std::thread([r, config_wanted] {
        system where;
        std::string why, config_why;
        // Read into locals without the lock. If the lock were held through a stalled read,
        // wait_for could not take it back at the deadline and this function would hang too.
        const bool ok = read_system(where, why, config_wanted ? &config_why : nullptr);
        std::lock_guard<std::mutex> hold(r->lock);
        r->done = true;
        r->ok = ok;
        r->where = where;
        r->error = why;
        r->config_error = config_why;
        r->ended.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(r->lock);
    // The condition covers a reader that was done before the wait began, and a wake-up without
    // cause.
    in_time = r->ended.wait_for(hold, deadline, [&] { return r->done; });
    // This true is no verdict on the settings: `out` is untouched and the caller must look at
    // `in_time` first.
    if (!in_time) return true;
    out.where = r->where;
    out.config_error = r->config_error;
    error = r->error;
    return r->ok;
}

}  // namespace

int start_up(int argc, char** argv, const tool_help& help, std::vector<option> options, started& out) {
    out.name = program_name(argc > 0 ? argv[0] : nullptr, help.fallback_name);
    bool show_help = false;
    bool show_version = false;
    // `options` is a copy, so the tool's own table stays as it was. The two added functions refer
    // to locals here, which is fine as they run only inside parse_command_line below.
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
    // Acted on only after the whole line was parsed, so a faulty option after --help still ends
    // with 2, and --help wins over --version. Both come before the settings are read, so they work
    // without a usable system directory.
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
    if (out.settings_deadline != nullptr) {
        bool in_time = true;
        // Half the tool's time goes to the settings at most: a deadline of 3000 ms waits 1500 ms
        // here, which leaves the rest for the tool.
        const bool ok = read_system_within(*out.settings_deadline / 2, out, error, in_time);
        if (!in_time) {
            // as_given opens no file, so it needs no answer from the directory that has just
            // failed to give one in time.
            out.where = as_given();
            out.settings_late = true;
            return -1;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: %s\n", out.name.c_str(), error.c_str());
            return 2;
        }
        return -1;
    }
    if (!read_system(out.where, error, out.config_error_wanted ? &out.config_error : nullptr)) {
        std::fprintf(stderr, "%s: %s\n", out.name.c_str(), error.c_str());
        return 2;
    }
    return -1;
}

}  // namespace board
