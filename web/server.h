// SPDX-License-Identifier: MIT
// quendrix-web's HTTP server: one thread, every connection asynchronous, so
// that hundreds of open event streams cost no thread each. The board is
// read on a thread of its own (board_reader.h), the access log written on
// another (access_log.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"

namespace web {

struct server_options {
    std::string host = "127.0.0.1";  // loopback unless the sysop says otherwise
    std::string port = "8023";
    std::size_t max_streams = 256;             // open event streams at once
    std::size_t max_streams_per_address = 16;  // of those, from one client address
    std::chrono::milliseconds head_timeout{10000};   // to send a complete request head
    std::chrono::milliseconds write_timeout{30000};  // for a client to take a response or an event
    std::chrono::milliseconds max_stream_age{600000};  // a stream is ended after this; the page opens another
    std::chrono::milliseconds read_deadline{3000};   // to read the board, else it is unavailable
    // Until when the first read of the board is waited for at most; none:
    // the read deadline from the server's start.
    std::optional<std::chrono::steady_clock::time_point> first_read_by;
    // Peers whose X-Forwarded-For names the client (a proxy in front);
    // loopback addresses always are.
    std::vector<std::string> trusted_proxies;
    std::string access_log;  // a file for one line a request; empty: none
    std::string history_file;  // the history of calls; empty: none kept
    std::string call_url;      // where callers call the board from a browser; empty: no link
    int history_days = 90;     // calls that ended longer ago are pruned
};

// Serves the board of `where` until SIGTERM or SIGINT; SIGHUP opens the
// access log again. Prints the address it listens on as one line on
// standard output once it does, and logs to standard error. Returns the
// exit status: 0 after a signal, 1 when the address cannot be listened on,
// the access log or the history does not open (one line on standard error). A board
// that cannot be read is served as unavailable.
int serve(const board::system& where, const server_options& options, const std::string& program_name);

}  // namespace web
