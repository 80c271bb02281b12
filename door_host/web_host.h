// SPDX-License-Identifier: MIT
// quendrix-host --websocket: the web line (web_line.h) with every call
// served as the host serves any caller (call.h), as a web caller.
#pragma once

#include <string>

#include "door_host/options.h"
#include "door_host/report.h"
#include "door_host/web_line.h"

namespace door_host {

// The web line's settings from the host's: where it listens, the origins
// and proxies, the keepalive (a ping after IDLE seconds of silence, one
// every INTERVAL, COUNT unanswered ones end the call). False, with
// `error`, for a setting it cannot use.
bool web_line_settings(const host_options& options, web_line_options& out, std::string& error);

// Serves the terminal page and its line at options.websocket (and, with
// --listen as well, telnet callers from a process of its own) until
// SIGTERM, SIGINT or SIGHUP; then every web caller is logged off. Prints
// "quendrix-host: web line on http://ADDRESS:PORT/" once it listens, and
// drops root for --user as the listener does. Returns the exit status: 0
// after a signal, 1 when the address cannot be listened on, 2 for an
// unusable setting.
int run_web_line(const host_options& options, const sysop_report& report);

}  // namespace door_host
