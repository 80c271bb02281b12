// SPDX-License-Identifier: MIT
// quendrix-web's history of calls, kept from what the board shows: a call
// begins when a node's record gets a name (or the sysop's file appears)
// and ends when the name changes or the record empties; each activity the
// board shows during the call is kept with the time it was first seen.
// Nothing is invented for the time the server was not running: calls open
// at a stop are closed at the stop, and calls left open by a crash are
// closed at the next start, at the last time the server was known alive
// (noted every `alive_interval`, so such a call is recorded that much short
// at most). A call still on the board at the next start, on the same node
// under the same name and city, goes on as the call it was.
//
// The keeper holds every call it has seen until the file has it: a write
// that fails (a full disk) is tried again at each tick and at the stop,
// and what a stop still cannot write is logged call by call. One server
// keeps a file at a time: the keeper holds a lock on it from its start to
// its stop (readers and `quendrix-who --forget` need none).
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
    // How often the keeper notes that it is alive: a call left open by a
    // crash is closed at most this much before its real end.
    static constexpr history::millis alive_interval = 5000;
    // Calls kept in memory that the file does not have yet, at most; past
    // it the oldest is given up, and the log says so.
    static constexpr std::size_t unwritten_at_most = 10000;
    // The event is made again at most this often while the board changes.
    static constexpr std::chrono::milliseconds event_interval{250};

    // `on_change` is called when the event changed: with the board, or by
    // itself (another program erased a caller, a new quarter hour began).
    history_keeper(boost::asio::io_context& io, std::string path, int keep_days, std::function<void()> on_change);
    history_keeper(const history_keeper&) = delete;
    history_keeper& operator=(const history_keeper&) = delete;
    ~history_keeper();

    // Takes the file's lock, opens it, closes the calls a crash left open
    // and prunes. False with one line in `error`.
    bool start(std::string& error);
    // The board as read now. The first board after start gives calls that
    // were already on ("found"), or that go on from before the start.
    void seen(const board::snapshot& board, bool readable, history::millis at);
    // Closes the open calls as of `at`, marked as ended by the stop, and
    // writes what it can.
    void stop(history::millis at);
    // Writes what the file does not have yet; the tick does it too.
    void flush(history::millis at);

    // The event of the stream: `history` with the last calls, the use of
    // the last 24 hours, the node count and the server's time.
    const std::string& event() const { return event_; }
    std::uint64_t version() const { return version_; }

    // The answers of /api/calls and /api/usage; false when the file
    // cannot be read (the reason in `body`).
    bool calls_body(int limit, long long before, std::string& body);
    bool usage_body(int hours, std::string& body);

    // The open call of every node, for the tests: 0 for none (or one not
    // written yet).
    std::vector<long long> open_calls() const;
    // Calls the file does not have whole yet.
    std::size_t unwritten() const { return unwritten_.size(); }

private:
    // A call as the keeper knows it, whether or not the file has it yet.
    struct kept_call {
        long long id = 0;  // 0: not in the file yet
        int node = 0;
        bool sysop = false;
        std::string name;
        std::string city;
        history::millis start = 0;
        std::string began;
        history::millis end = 0;  // 0: open
        std::string ended;
        bool reopened = false;  // goes on from before the start: the file still says it ended
        bool queued = false;    // in unwritten_
        bool end_written = false;
        std::vector<history::activity> activities;  // at most history::activities_per_call
        std::size_t activities_written = 0;
        bool whole() const {
            return id != 0 && !reopened && activities_written == activities.size() && (end == 0 || end_written);
        }
    };
    using call_ptr = std::shared_ptr<kept_call>;

    void end_call(call_ptr& call, history::millis at, const char* how);
    void keep(const call_ptr& call);
    call_ptr resumed(const board::node_row& row, bool sysop);
    bool write_unwritten(history::millis at);
    void refresh(history::millis at);
    void changed(history::millis at);
    void prune(history::millis at);
    void schedule_tick();
    void tick();
    void trouble();
    void lost(const kept_call& call, const std::string& why);

    boost::asio::steady_timer tick_;
    boost::asio::steady_timer event_timer_;
    std::string path_;
    int keep_days_;
    std::function<void()> on_change_;
    history::store store_;
    int lock_ = -1;
    std::vector<call_ptr> nodes_;      // the open call of each node
    std::vector<call_ptr> unwritten_;  // calls the file does not have whole, oldest first
    int node_count_ = 0;
    bool first_ = true;
    bool stopped_ = false;
    bool event_due_ = false;
    long long data_version_ = -1;
    history::millis last_alive_ = 0;
    std::chrono::steady_clock::time_point last_prune_{};
    std::chrono::steady_clock::time_point last_event_{};
    history::millis quarter_ = 0;  // of the event's chart
    std::string last_trouble_;
    std::string event_;
    std::uint64_t version_ = 0;
};

}  // namespace web
