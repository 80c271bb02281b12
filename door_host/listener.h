// SPDX-License-Identifier: MIT
// quendrix-host --listen: the host's own telnet listener. It accepts the
// calls and serves each in a process of its own (serve_call); stopped by
// SIGTERM, SIGINT or SIGHUP it takes no more calls, tells every call's
// process to log its caller off and waits up to 10 seconds for them.
#pragma once

#include <sys/socket.h>

#include <string>

#include "door_host/options.h"
#include "door_host/report.h"

namespace door_host {

// Runs the listener until it is stopped; returns the exit status (2 when
// it cannot start: the reason is on standard error first).
int run_listener(const host_options& options, const sysop_report& report);

// Drops root for `account` (--user): its groups, its group, its user, and
// HOME, USER and LOGNAME. False, with `error`, when it cannot.
bool drop_privileges(const std::string& account, std::string& error);

// A caller's address as the caller log shows it: "IP:PORT", or "-".
std::string address_text(const sockaddr_storage& peer);

}  // namespace door_host
