// SPDX-License-Identifier: MIT
// One caller's call, whatever way the caller came: the one entry every mode
// of quendrix-host (its own listener, a socket on standard input from
// inetd or systemd, a terminal from sshd) and the web bridge use.
//
// serve_call() runs the whole call on the connected descriptor it is given:
// the admission check of the caps (callers of every kind, across every
// process of this host that shares the work directory), the start-up checks,
// the name and city prompts, a free node, the node's ONLINE.PRO record and
// DOOR32.SYS, the menu and its doors, the log-off, and the caller-log line
// (with `via=`). It returns when the call is over; the descriptor is then
// closed for writing but still open (the caller of serve_call closes it).
#pragma once

#include <string>

#include "door_host/options.h"
#include "runtime/posix_calls.h"

namespace door_host {

enum class caller_kind { telnet, ssh, web };

// What the caller's terminal says of itself; 0 and empty: not known. The
// telnet negotiation (door_host/telnet_line.cpp) or a bridge fills it in.
struct terminal_facts {
    int columns = 0;
    int rows = 0;
    std::string charset;  // a QUENDRIX_CHARSET value for the doors ("utf8", "cp437"); empty: the doors' default
    std::string terminal_type;  // as the client named it (telnet TERMINAL-TYPE), printable ASCII
    // The terminal shows plain text only (a line-mode client): the doors
    // get emulation 0 and send it lines, never an escape sequence.
    bool text_only = false;
};

// The caller's line. `fd` is a connected stream, open both ways:
//   telnet  a TCP socket speaking telnet; the host negotiates (telnet_line.cpp).
//   ssh     a terminal (sshd's pty); the host puts it into raw mode and gives
//           it back as it found it; no telnet.
//   web     one end of a socketpair(AF_UNIX, SOCK_STREAM) whose other end the
//           bridge holds: raw bytes both ways (the caller's keys in, the
//           board's bytes out), no telnet; the bridge closing its end is a
//           hang-up.
// The doors get the line as DOOR32.SYS comm type 2 (telnet) or comm type 1
// (ssh, web: a remote caller's line without telnet; nothing meant for the
// operator's console reaches it).
struct caller_line {
    int fd = -1;
    caller_kind kind = caller_kind::telnet;
    std::string address;  // the caller's "IP:PORT" for the caller log; "-" when not known
    terminal_facts terminal;
};

// Runs one call; returns the exit status for a process that served only
// this call (0, or 2 when the host could not take calls).
int serve_call(const host_options& options, const caller_line& line,
               const runtime::posix_calls& calls = runtime::posix);

// "telnet", "ssh", "web": the caller log's `via=` value.
const char* kind_name(caller_kind kind);

}  // namespace door_host
