// SPDX-License-Identifier: MIT
// The signals that end what the host does (SIGTERM, SIGINT, SIGHUP) and the
// one that says a child ended (SIGCHLD), turned into a descriptor to wait
// on beside the caller's line: a handler only notes the signal and writes
// one byte into a pipe, so a wait never misses one that came just before it.
#pragma once

namespace door_host {

class wake_signals {
public:
    // The pipe and the handlers (without SA_RESTART); SIGPIPE is ignored.
    bool install();
    // A forked child's own pipe in place of its parent's.
    bool renew();
    // Readable when a signal came since the last drain().
    int fd() const;
    // The ending signal that came (its number), or 0.
    int ending() const;
    // Empties the pipe.
    void drain() const;
    // From now on the ending signals are ignored: the clearing at the end of
    // a call runs to its end.
    void ignore_ending() const;
    // The handlers of a child that is about to run a program.
    static void defaults_for_child();
};

}  // namespace door_host
