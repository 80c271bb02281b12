// SPDX-License-Identifier: MIT
// quendrix-demo-host: plays the BBS host and its callers on a demo system
// directory while the board is shown. It runs until it is told to stop
// (SIGTERM, SIGINT, SIGHUP), until the process given by --watch has ended,
// or, with --steps or --once, after that many steps. It removes nothing
// but the sysop activity files it made itself; the caller of the program
// removes the directory.
//
// Exit status: 0 after a stop, 1 when the host's files cannot be written,
// 2 for unusable arguments or a directory it must not use.
#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/demo_simulator/simulator.h"

namespace {

constexpr const char* usage =
    "usage: quendrix-demo-host --dir DIR [--bin DIR] [--seed N] [--steps N | --once] [--tick-ms MS] [--watch PID]";

volatile sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int number) { stop_signal = number; }

void log_line(const std::string& line) {
    std::fprintf(stderr, "quendrix-demo-host: %s\n", line.c_str());
    std::fflush(stderr);
}

// Digits only, no sign, no overflow, at most `limit`.
bool parse_number(const char* text, std::uint64_t limit, std::uint64_t& value) {
    if (text == nullptr || *text == '\0') return false;
    value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

std::string own_bin_dir() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "bin";
    path[n] = '\0';
    std::string self(path);
    std::string tools = self.substr(0, self.rfind('/'));  // BUILD/tools
    return tools.substr(0, tools.rfind('/') + 1) + "bin";
}

bool watched_is_gone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Sleeps up to `ms`, waking early for a stop signal or the end of the
// watched process. False when the simulation is to stop.
bool nap(long ms, long watch) {
    for (;;) {
        if (stop_signal != 0 || watched_is_gone(watch)) return false;
        if (ms <= 0) return true;
        const long slice = ms < 50 ? ms : 50;
        timespec pause{0, slice * 1000000L};
        nanosleep(&pause, nullptr);
        ms -= slice;
    }
}

std::uint64_t clock_seed() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::uint64_t>(now.tv_sec) * 1000003u + static_cast<std::uint64_t>(now.tv_nsec)) %
           1000000000u;
}

}  // namespace

int main(int argc, char** argv) {
    demo::options options;
    bool seeded = false;
    long steps = -1;  // -1: until stopped
    long tick_ms = 1000;
    long watch = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        std::uint64_t number = 0;
        bool ok = true;
        if (a == "--once") {
            steps = 1;
            continue;
        }
        if (a == "--dir") {
            if (value != nullptr) options.system_dir = value;
        } else if (a == "--bin") {
            if (value != nullptr) options.bin_dir = value;
        } else if (a == "--seed") {
            ok = parse_number(value, UINT64_MAX, number);
            options.seed = number;
            seeded = true;
        } else if (a == "--steps") {
            ok = parse_number(value, 1000000000u, number);
            steps = static_cast<long>(number);
        } else if (a == "--tick-ms") {
            ok = parse_number(value, 60000u, number);
            tick_ms = static_cast<long>(number);
        } else if (a == "--watch") {
            ok = parse_number(value, INT_MAX, number) && number > 0;
            watch = static_cast<long>(number);
        } else {
            std::fprintf(stderr, "quendrix-demo-host: unknown argument %s\n%s\n", a.c_str(), usage);
            return 2;
        }
        if (!ok || value == nullptr) {
            std::fprintf(stderr, "quendrix-demo-host: unusable value for %s: %s\n%s\n", a.c_str(),
                         value != nullptr ? value : "(none)", usage);
            return 2;
        }
        ++i;
    }
    if (options.system_dir.empty()) {
        std::fprintf(stderr, "quendrix-demo-host: --dir is required\n%s\n", usage);
        return 2;
    }
    if (options.bin_dir.empty()) options.bin_dir = own_bin_dir();
    if (!seeded) options.seed = clock_seed();

    struct sigaction stop{};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    demo::simulator sim(options, log_line);
    log_line("seed " + std::to_string(options.seed) + ", system directory " + sim.system_dir());
    std::string error;
    switch (sim.start(error)) {
    case demo::start_result::started:
        break;
    case demo::start_result::refused:
        log_line(error);
        return 2;
    case demo::start_result::failed:
        log_line(error);
        return 1;
    }

    while ((steps < 0 || sim.steps_done() < steps) && nap(tick_ms, watch)) {
        if (!sim.step(error)) {
            log_line(error + ": stopping");
            return 1;
        }
    }
    const char* why = stop_signal != 0           ? strsignal(stop_signal)
                      : watched_is_gone(watch) ? "the watched process has ended"
                                               : "all steps done";
    log_line("stopped at step " + std::to_string(sim.steps_done()) + ": " + why);
    return 0;
}
