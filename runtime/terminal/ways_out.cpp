// SPDX-License-Identifier: MIT
// The ways out of the caller's terminal, in one place: raw mode, the signal
// handlers, giving the terminal back and the final write.
//
// A terminal is put into raw mode and given back exactly as it was (colours
// reset, modes as they were) on every way out: the normal end, end_plugin,
// carrier loss (the service wrappers end the plug-in, see services.cpp), and
// every signal whose default action ends the process. Such a signal then
// ends the process as it would have without the hand-back; a hang-up is
// carrier loss, a normal end (status 0). A signal ignored when the plug-in
// started stays ignored, except INT, TERM, HUP and QUIT, which always end it.
//
// Job control: SIGTSTP gives the terminal back and stops the process; when
// it is continued (after SIGTSTP or SIGSTOP) raw mode is taken again and the
// caller's screen is drawn anew at the next point output goes out.
//
// Everything sent on a way out goes out without blocking and within
// `way_out_ms` in all, then is given up: a caller whose client takes
// nothing cannot hold the process, and no signal waits on the line.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "runtime/posix_calls.h"
#include "runtime/run_log.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

namespace terminal_parts {

bool take_resumed() {
    if (!signals.resumed) return false;
    signals.resumed = 0;
    return true;
}

}  // namespace terminal_parts

using namespace terminal_parts;

namespace {

constexpr int way_out_ms = 1000;

// Signals whose default action ends the process; each gives the terminal
// back first. SIGPIPE is not among them: it is ignored, a failed write is
// carrier loss. The real-time signals are added when installing.
constexpr int ending_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,   SIGUSR1, SIGUSR2,  SIGALRM, SIGVTALRM, SIGPROF,
    SIGXCPU, SIGXFSZ, SIGIO,     SIGPWR,    SIGSTKFLT, SIGSYS, SIGTRAP, SIGABRT,   SIGILL,
    SIGFPE,  SIGSEGV, SIGBUS,
};
// These four end the plug-in even when they were ignored at its start.
constexpr int always_ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// Raised by the hardware for the instruction that faulted: the handler
// returns and the instruction faults again under the action in force before.
constexpr int fault_signals[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS};

bool contains(const int* list, std::size_t count, int number) {
    for (std::size_t i = 0; i < count; ++i)
        if (list[i] == number) return true;
    return false;
}

timespec deadline_from_now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += way_out_ms / 1000;
    t.tv_nsec += static_cast<long>(way_out_ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

int milliseconds_until(const timespec& deadline) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                   (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

// Sends bytes on the line without ever blocking, until all went or the
// deadline passed; the bytes taken. A socket is written with MSG_DONTWAIT;
// anything else is made non-blocking for this write only and put back.
// Only async-signal-safe calls: the signal handlers use it too (the line's
// calls through the posix table, which holds the system's own).
std::size_t send_until(const char* bytes, std::size_t count, const timespec& deadline) {
    const int fd = signals.way_out_fd;
    const bool socket = signals.way_out_is_socket != 0;
    const int saved_errno = errno;
    int flags = -1;
    if (!socket) {
        flags = posix.fcntl(fd, F_GETFL, 0);
        if (flags < 0 || posix.fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            errno = saved_errno;
            return 0;
        }
    }
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = socket ? posix.send(fd, bytes + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                           : posix.write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int left = milliseconds_until(deadline);
            if (left == 0) break;
            struct pollfd p{fd, POLLOUT, 0};
            posix.poll(&p, 1, left);
            continue;
        }
        break;  // the line is gone
    }
    if (!socket) posix.fcntl(fd, F_SETFL, flags);
    errno = saved_errno;
    return done;
}

// A terminal's output drains (a serial line held by flow control may
// not), then its modes are put back as they were.
void restore_modes(const timespec& deadline) {
    int queued = 0;
    while (posix.output_queued(signals.raw_fd, &queued) == 0 && queued > 0 && milliseconds_until(deadline) > 0) {
        timespec pause{0, 10 * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    posix.tcsetattr(signals.raw_fd, TCSANOW, &signals.saved_termios);
}

// Only async-signal-safe calls: used by the signal handlers too.
void give_back_now(const timespec& deadline) {
    if (signals.colours_sent) {
        signals.colours_sent = 0;
        if (!signals.line_refused) send_until(reset_sequence, sizeof reset_sequence - 1, deadline);
    }
    if (signals.raw_active) {
        signals.raw_active = 0;
        restore_modes(deadline);
    }
}

void unblock(int number) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

extern "C" void on_ending_signal(int number, siginfo_t* info, void*) {
    run_log_signal(number);
    give_back_now(deadline_from_now());
    if (number == SIGHUP) ::_exit(0);
    // The action in force before takes over: the default (the process ends
    // by the signal) or a handler of its own (a sanitizer's report, say).
    // One of the four that always end the plug-in ends it by the default.
    struct sigaction next = signals.previous_actions[number];
    if (!(next.sa_flags & SA_SIGINFO) && next.sa_handler == SIG_IGN) {
        next = {};
        next.sa_handler = SIG_DFL;
    }
    ::sigaction(number, &next, nullptr);
    if (contains(fault_signals, sizeof fault_signals / sizeof fault_signals[0], number) && info != nullptr &&
        info->si_code > 0)
        return;  // the faulting instruction runs again
    unblock(number);
    ::raise(number);
    ::_exit(128 + number);
}

// Raw mode again, and the caller's screen drawn anew at the next point
// output goes out. Only async-signal-safe calls.
void take_terminal_again() {
    if (!signals.raw_taken) return;
    if (posix.tcsetattr(signals.raw_fd, TCSANOW, &signals.raw_termios) == 0) signals.raw_active = 1;
    signals.resumed = 1;
}

extern "C" void on_stop_signal(int) {
    const int saved_errno = errno;
    give_back_now(deadline_from_now());
    struct sigaction ours{};
    ::sigaction(SIGTSTP, nullptr, &ours);
    ::signal(SIGTSTP, SIG_DFL);
    unblock(SIGTSTP);
    ::raise(SIGTSTP);  // stops here until continued
    ::sigaction(SIGTSTP, &ours, nullptr);
    // Continued; or never stopped, as in a process group no shell looks
    // after, where the system drops the stop. Either way the terminal is
    // the session's again.
    take_terminal_again();
    errno = saved_errno;
}

// SIGCONT: after SIGTSTP, and after SIGSTOP, which no handler sees. Caught
// or not, SIGCONT continues the process.
extern "C" void on_continue(int) {
    const int saved_errno = errno;
    take_terminal_again();
    errno = saved_errno;
}

}  // namespace

void caller_terminal::ways_out_install_one(int number, void (*handler)(int, siginfo_t*, void*), void (*plain)(int),
                                           bool always) {
    if (number <= 0 || number >= highest_signal) return;
    struct sigaction before{};
    if (::sigaction(number, nullptr, &before) != 0) return;
    if (!always && before.sa_handler == SIG_IGN && !(before.sa_flags & SA_SIGINFO)) return;
    struct sigaction action{};
    if (handler != nullptr) {
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO;
    } else {
        action.sa_handler = plain;
    }
    // While one hand-back runs no other handler of these interrupts it.
    sigemptyset(&action.sa_mask);
    for (int sig : ending_signals) sigaddset(&action.sa_mask, sig);
    sigaddset(&action.sa_mask, SIGTSTP);
    sigaddset(&action.sa_mask, SIGCONT);
    if (::sigaction(number, &action, &signals.previous_actions[number]) == 0) ways_out.installed[number] = true;
}

namespace {

void take_raw_mode(int input_fd) {
    signals.raw_fd = input_fd;
    signals.raw_taken = 0;
    if (posix.isatty(input_fd) && posix.tcgetattr(input_fd, &signals.saved_termios) == 0) {
        struct termios raw = signals.saved_termios;
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        raw.c_cflag |= CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        signals.raw_termios = raw;
        signals.raw_active = 1;
        signals.raw_taken = 1;
        if (posix.tcsetattr(input_fd, TCSANOW, &raw) != 0) {
            signals.raw_active = 0;
            signals.raw_taken = 0;
        }
    }
}

}  // namespace

void caller_terminal::ways_out_handled(sigset_t& set) const {
    sigemptyset(&set);
    for (int number = 1; number < highest_signal; ++number)
        if (ways_out.installed[number]) sigaddset(&set, number);
}

void caller_terminal::ways_out_install(int input_fd, int output_fd) {
    signals.way_out_fd = output_fd;
    struct stat line_status{};
    signals.way_out_is_socket = posix.fstat(output_fd, &line_status) == 0 && S_ISSOCK(line_status.st_mode);
    ways_out.started = false;
    signals.colours_sent = 0;
    signals.resumed = 0;
    // A caller who dropped must not kill the host through SIGPIPE: a write
    // that fails is carrier loss.
    ::signal(SIGPIPE, SIG_IGN);
    // The hand-back is in place before the terminal is changed.
    for (int number : ending_signals)
        ways_out_install_one(number, on_ending_signal, nullptr,
                contains(always_ending_signals, sizeof always_ending_signals / sizeof always_ending_signals[0],
                         number));
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) ways_out_install_one(number, on_ending_signal, nullptr, false);
    ways_out_install_one(SIGTSTP, nullptr, on_stop_signal, false);
    ways_out_install_one(SIGCONT, nullptr, on_continue, true);
    ways_out.handlers_installed = true;
    take_raw_mode(input_fd);
}

std::size_t caller_terminal::way_out_send(const char* bytes, std::size_t count) {
    return send_until(bytes, count, ways_out.deadline);
}

// The normal end and end_plugin. The handlers wait meanwhile: a signal that
// comes now acts once the terminal is given back, by the action that was in
// force before the plug-in started.
void caller_terminal::close() {
    if (!opened) return;
    sigset_t handled;
    sigset_t before;
    ways_out_handled(handled);
    ::sigprocmask(SIG_BLOCK, &handled, &before);
    ways_out.started = true;
    ways_out.deadline = deadline_from_now();
    drawing_ends();
    send_everything();
    stats_close();
    telnet_finish();
    give_back_now(ways_out.deadline);
    signals.raw_taken = 0;
    // A hang-up that came meanwhile is carrier loss, and this is the end
    // already: it must not end the process by the signal once unblocked.
    sigset_t pending;
    if (ways_out.installed[SIGHUP] && ::sigpending(&pending) == 0 && sigismember(&pending, SIGHUP)) {
        sigset_t hang_up;
        sigemptyset(&hang_up);
        sigaddset(&hang_up, SIGHUP);
        const timespec no_wait{};
        ::sigtimedwait(&hang_up, nullptr, &no_wait);
    }
    if (ways_out.handlers_installed) {
        for (int number = 1; number < highest_signal; ++number) {
            if (!ways_out.installed[number]) continue;
            ::sigaction(number, &signals.previous_actions[number], nullptr);
            ways_out.installed[number] = false;
        }
        ways_out.handlers_installed = false;
    }
    ways_out.started = false;
    opened = false;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace runtime
