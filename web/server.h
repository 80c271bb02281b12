// quendrix-web's HTTP server: one thread, every connection asynchronous, so
// that hundreds of open event streams cost no thread each.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "board/board.h"

namespace web {

struct server_options {
    std::string host = "127.0.0.1";  // loopback unless the sysop says otherwise
    std::string port = "8023";
    std::size_t max_streams = 256;                  // open event streams at once
    std::chrono::milliseconds head_timeout{10000};  // to send a complete request head
    std::string history_file;                       // empty: no history kept
    int history_days = 90;                          // calls older than this are pruned
};

// Serves the board of `where` until SIGTERM or SIGINT. Prints the address
// it listens on as one line on standard output once it does. Returns the
// exit status: 0 after a signal, 1 when ONLINE.PRO does not open at start,
// the history does not open or the address cannot be listened on (one line
// on standard error).
int serve(const board::system& where, const server_options& options, const std::string& program_name);

}  // namespace web
