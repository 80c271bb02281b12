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
    std::chrono::milliseconds read_deadline{3000};  // to read the board, else it is unavailable
};

// Serves the board of `where` until SIGTERM or SIGINT. Prints the address
// it listens on as one line on standard output once it does. Returns the
// exit status: 0 after a signal, 1 when the system directory is not a
// directory or the address cannot be listened on (one line on standard
// error). A board that cannot be read is served as unavailable.
int serve(const board::system& where, const server_options& options, const std::string& program_name);

}  // namespace web
