// SPDX-License-Identifier: MIT
// quendrix-web's history of calls, kept from what the board shows: a call
// begins when a node's record gets a name (or the sysop's file appears)
// and ends when the name changes or the record empties; each activity the
// board shows during the call is kept with the time it was first seen.
// Nothing is invented for the time the server was not running: calls open
// at a stop are closed at the stop, and calls left open by a crash are
// closed at the next start, at the last time the server was known alive.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "web/history_store.h"

namespace web {

history::millis now_millis();

class history_keeper;

// The page's history under the board: the headings and the places that
// the script fills from each `history` event.
std::string history_section();

// The answer to GET `path` (/api/calls or /api/usage) with `query` (what
// follows '?', or empty): the HTTP status and the body. 400 for a parameter
// that is not known, given twice or out of range; 404 when no history is
// kept (`keeper` null).
int history_answer(history_keeper* keeper, std::string_view path, std::string_view query, std::string& body);

class history_keeper {
public:
    // The calls shown on the page and sent with every change.
    static constexpr int shown_calls = 20;

    // `on_change` is called when the history changed without a change of
    // the board: another program erased a caller, a new quarter hour began.
    history_keeper(boost::asio::io_context& io, std::string path, int keep_days, std::function<void()> on_change);
    history_keeper(const history_keeper&) = delete;
    history_keeper& operator=(const history_keeper&) = delete;

    // Opens the file, closes the calls a crash left open and prunes. False
    // with one line in `error`.
    bool start(std::string& error);
    // The board as read now. The first board after start gives calls that
    // were already on ("found").
    void seen(const board::snapshot& board, bool readable, history::millis at);
    // Closes the open calls as of `at`, marked as ended by the stop.
    void stop(history::millis at);

    // The event of the stream: `history` with the last calls, the use of
    // the last 24 hours, the node count and the server's time.
    const std::string& event() const { return event_; }
    std::uint64_t version() const { return version_; }

    // The answers of /api/calls and /api/usage; false when the file
    // cannot be read (the reason in `body`).
    bool calls_body(int limit, long long before, std::string& body);
    bool usage_body(int hours, std::string& body);

    // The open call of every node, for the tests: 0 for none.
    std::vector<long long> open_calls() const;

private:
    struct node_call {
        long long id = 0;  // 0: no call open
        bool sysop = false;
        std::string name;
        std::vector<std::string> activities;  // those kept, at most activities_per_call
    };

    void end_call(node_call& call, history::millis at, const char* how);
    void refresh(history::millis at);
    void schedule_tick();
    void tick();
    void trouble();

    boost::asio::steady_timer tick_;
    std::string path_;
    int keep_days_;
    std::function<void()> on_change_;
    history::store store_;
    std::vector<node_call> nodes_;
    int node_count_ = 0;
    bool first_ = true;
    bool stopped_ = false;
    long long data_version_ = -1;
    history::millis last_alive_ = 0;
    history::millis last_prune_ = 0;
    history::millis quarter_ = 0;  // of the event's chart
    std::string last_trouble_;
    std::string event_;
    std::uint64_t version_ = 0;
};

}  // namespace web
