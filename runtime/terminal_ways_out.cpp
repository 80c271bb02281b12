// The ways out of the caller's terminal, in one place: raw mode, the signal
// handlers, giving the terminal back and the final write.
//
// A terminal is put into raw mode and given back exactly as it was on every
// way out: the normal end, end_plugin, carrier loss, SIGINT, SIGTERM, SIGHUP
// and SIGQUIT.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/terminal_parts.h"

namespace runtime {

namespace terminal_parts {

bool terminal_opened = false;
volatile sig_atomic_t colours_sent = 0;

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int signal_count = static_cast<int>(sizeof handled_signals / sizeof handled_signals[0]);

// Read by the signal handlers, so plain flags and fixed areas.
struct termios saved_termios {};
int raw_fd = 0;
volatile sig_atomic_t raw_active = 0;
volatile sig_atomic_t signal_out_fd = 1;
struct sigaction previous_actions[signal_count];
bool handlers_installed = false;

// Only async-signal-safe calls: used by the signal handlers too.
void give_back_now(int when) {
    if (colours_sent) {
        ssize_t ignored = ::write(signal_out_fd, reset_sequence, sizeof reset_sequence - 1);
        (void)ignored;
        colours_sent = 0;
    }
    if (raw_active) {
        ::tcsetattr(raw_fd, when, &saved_termios);
        raw_active = 0;
    }
}

extern "C" void on_signal(int number) {
    give_back_now(TCSANOW);
    // A hang-up is carrier loss, a normal end for the host. Other signals
    // end the process as they would have without the hand-back.
    if (number == SIGHUP) ::_exit(0);
    ::signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(number);
    ::_exit(128 + number);
}

void take_raw_mode(int input_fd) {
    raw_fd = input_fd;
    if (::isatty(input_fd) && ::tcgetattr(input_fd, &saved_termios) == 0) {
        struct termios raw = saved_termios;
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        raw.c_cflag |= CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw_active = 1;
        if (::tcsetattr(input_fd, TCSANOW, &raw) != 0) raw_active = 0;
    }
}

}  // namespace

void ways_out_install(int input_fd, int output_fd) {
    signal_out_fd = output_fd;
    colours_sent = 0;
    // A caller who dropped must not kill the host through SIGPIPE: a write
    // that fails is carrier loss.
    ::signal(SIGPIPE, SIG_IGN);
    // The hand-back is in place before the terminal is changed.
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : handled_signals) sigaddset(&action.sa_mask, sig);
    for (int i = 0; i < signal_count; ++i) ::sigaction(handled_signals[i], &action, &previous_actions[i]);
    handlers_installed = true;
    take_raw_mode(input_fd);
}

}  // namespace terminal_parts

using namespace terminal_parts;

void terminal_close() {
    if (!terminal_opened) return;
    send_everything();
    stats_close();
    line_finish();
    give_back_now(TCSADRAIN);
    if (handlers_installed) {
        for (int i = 0; i < signal_count; ++i) ::sigaction(handled_signals[i], &previous_actions[i], nullptr);
        handlers_installed = false;
    }
    terminal_opened = false;
}

}  // namespace runtime
