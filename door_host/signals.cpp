// SPDX-License-Identifier: MIT
#include "door_host/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace door_host {

namespace {

// What the handlers may touch: the pipe's writing end and the last ending
// signal.
int wake_write = -1;
int wake_read = -1;
volatile sig_atomic_t ending_signal = 0;

constexpr int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};

void on_signal(int number) {
    // The handler can interrupt code that is about to read errno, and the write below may change
    // it, so the old value is put back at the end.
    const int saved = errno;
    // Noted before the byte is written, so whoever the pipe wakes already finds the number.
    // SIGCHLD only wakes; a later ending signal replaces an earlier one.
    if (number != SIGCHLD) ending_signal = number;
    if (wake_write >= 0) {
        const char byte = 1;
        ssize_t ignored = ::write(wake_write, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

bool wake_signals::install() {
    if (wake_read < 0) {
        int ends[2];
        // Non-blocking at both ends: a full pipe cannot hang the handler, and drain() stops once
        // the pipe is empty.
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        wake_read = ends[0];
        wake_write = ends[1];
    }
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int number : ending_signals) ::sigaction(number, &action, nullptr);
    action.sa_flags = SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

bool wake_signals::renew() {
    // After a fork both processes share one pipe, and either could drain the other's wake-up byte.
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
    wake_read = wake_write = -1;
    ending_signal = 0;
    return install();
}

int wake_signals::fd() const { return wake_read; }

int wake_signals::ending() const { return ending_signal; }

void wake_signals::drain() const {
    char bytes[64];
    while (wake_read >= 0 && ::read(wake_read, bytes, sizeof bytes) > 0) {
    }
}

void wake_signals::ignore_ending() const {
    for (int number : ending_signals) ::signal(number, SIG_IGN);
}

// Ignored signals and the blocked mask survive execve, so a program would otherwise start with
// SIGPIPE ignored.
void wake_signals::defaults_for_child() {
    for (int number : ending_signals) ::signal(number, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace door_host
