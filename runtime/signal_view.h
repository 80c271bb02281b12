// SPDX-License-Identifier: MIT
// What the signal handlers see: the one object of the runtime that is
// reached rather than passed, as a handler is given no context. It holds
// flags and descriptors of the caller's terminal and the run log's record,
// each set before the handlers are installed or with a single store, and
// read by the handlers.
#pragma once

#include <signal.h>
#include <termios.h>
#include <time.h>

#include <atomic>
#include <cstddef>

namespace runtime {

constexpr int highest_signal = 65;

// The run log's line is at most this long with its line end; the fixed
// areas of its record below are sized from it.
constexpr std::size_t run_log_longest_line = 512;
constexpr std::size_t run_log_longest_message = 160;
constexpr std::size_t run_log_head_size = 128;  // time, program
// The log's name, as it was given: the line goes to the file that has the
// name at the end of the run (a log rotated meanwhile has a new file under
// it), the descriptor opened at the start only when that cannot be opened.
constexpr std::size_t run_log_longest_path = 4096;

// What the run log's line is made from (run_log.cpp), in fixed areas: the
// fatal-signal path writes the line from it.
struct run_log_view {
    volatile sig_atomic_t log_fd = -1;
    // The line is written once: whoever takes this first (one exchange, so
    // that a signal between a look and a store cannot make it twice) writes it.
    std::atomic<int> line_claimed{0};
    char log_path[run_log_longest_path] = {};
    timespec started{};
    char head[run_log_head_size] = {};  // "TIME PROGRAM"
    std::size_t head_used = 0;
    volatile sig_atomic_t node = -1;  // -1: not known (a start-up error)
    char arguments[run_log_longest_line] = {};  // ` args="A1" "A2"`, escaped
    std::size_t arguments_used = 0;
    bool arguments_cut = false;
    // The first write of a file that failed, as the line tells it.
    char write_failure[run_log_longest_message + 1] = {};
    // The first file not read for leading outside the system directory.
    char read_refused[run_log_longest_message + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the run log's claim is taken in a signal handler");

// The caller's terminal's part (ways_out.cpp), and the run log's.
struct signal_view {
    // The line refused bytes (or took none for the stall limit): not even
    // the colour reset is tried on it any more.
    volatile sig_atomic_t line_refused = 0;
    // The caller's colours were changed: reset them at the end.
    volatile sig_atomic_t colours_sent = 0;
    volatile sig_atomic_t raw_fd = 0;
    volatile sig_atomic_t raw_taken = 0;   // raw mode belongs to this session
    volatile sig_atomic_t raw_active = 0;  // and is on the terminal now
    volatile sig_atomic_t way_out_fd = 1;
    volatile sig_atomic_t way_out_is_socket = 0;
    volatile sig_atomic_t resumed = 0;  // continued after a stop: the caller's screen is drawn anew
    struct termios saved_termios {};
    struct termios raw_termios {};
    struct sigaction previous_actions[highest_signal] = {};
    run_log_view run_log;
};
extern signal_view signals;

}  // namespace runtime
