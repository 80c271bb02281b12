// SPDX-License-Identifier: MIT
// What every connection of quendrix-web's server shares: the settings, the
// board in the forms it is served in, the open connections and streams (so
// that a signal can close them) and the refusals' log lines. The server,
// its connections and its event streams run on one thread, so none of it
// is locked.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "board/board.h"
#include "web/access_log.h"
#include "web/board_events.h"
#include "web/served.h"
#include "web/server.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

class connection;
class event_stream;
class history_worker;

// A request head larger than this gets 431.
inline constexpr std::uint32_t head_limit = 8 * 1024;
// Descriptors kept free of connections: for the listening socket's next
// accept, the board's reading and the logs.
inline constexpr std::size_t descriptor_reserve = 64;

struct hub {
    server_options options;
    std::string name;  // the program's, at the start of each log line
    std::unordered_set<connection*> connections;
    std::unordered_set<event_stream*> streams;
    std::size_t streams_opening = 0;  // heads being written, counted against the limit
    // Open and opening streams by client address.
    std::unordered_map<std::string, std::size_t> streams_of_address;
    std::size_t max_connections = 0;  // connections and streams at once
    event_history events;
    board::snapshot shown;  // the board as the last event has it
    bool shown_readable = false;
    resource page;
    resource script;
    resource style;
    resource api;
    history_worker* history = nullptr;  // null: no history kept
    bool readable = true;
    bool board_shown = false;  // a board has been taken (for the log lines of a change)
    bool stopping = false;
    access_log log;

    // Refusals by kind, for their log lines.
    struct refusals {
        steady::time_point last_line{};
        std::size_t since = 0;  // not yet in a line
        std::string last_address;
    };
    std::map<std::string, refusals> refused;

    void log_line(const std::string& text) const;
    // A client refused by a limit: a line now, or counted into the next one.
    void refuse(const std::string& kind, const std::string& address);
    // Refusals counted and not yet told, once their interval has passed.
    void tell_refusals();
    // One stream fewer of `address`.
    void stream_left(const std::string& address);

private:
    void tell(const std::string& kind, refusals& r);
};

// The headers every answer carries.
void safety_headers(http::fields& fields);

}  // namespace web
