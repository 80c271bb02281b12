// SPDX-License-Identifier: MIT
// The history of calls on a thread of its own, so that the server's one
// thread never waits for SQLite: the board's states go to it, and only the
// newest one waiting matters (a board that changes faster than the history
// is written costs the newest state, never a queue); the API's questions
// go to it, at most `questions_at_most` at once (beyond: 503), and their
// answers are kept on the serving thread until the history changes, so a
// flood of one question is answered from memory.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "web/board_events.h"
#include "web/board_reader.h"
#include "web/history.h"

namespace web {

class history_worker {
public:
    static constexpr std::size_t questions_at_most = 64;
    // Answers kept at once; past it they are all made again.
    static constexpr std::size_t answers_kept = 512;

    using answered = std::function<void(int status, shared_text body)>;

    // `on_event` is called on the serving thread with each new history
    // event, after the one the start made.
    history_worker(boost::asio::io_context& serving, std::string path, int keep_days, std::function<void()> on_event);
    ~history_worker();
    history_worker(const history_worker&) = delete;
    history_worker& operator=(const history_worker&) = delete;

    // Opens the history (on the calling thread) and starts the thread.
    bool start(std::string& error);
    // The serving thread's calls.
    void seen(std::shared_ptr<const board_view> board, history::millis at);
    // GET `path` with `query`: `done` gets the answer on the serving thread.
    void ask(std::string_view path, std::string_view query, answered done);
    const shared_text& event() const { return event_; }
    // Closes the open calls as of `at` and ends the thread.
    void stop(history::millis at);

private:
    void take_board();

    boost::asio::io_context& serving_;
    boost::asio::io_context own_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    history_keeper keeper_;  // on the own thread once it runs
    std::function<void()> on_event_;
    std::thread thread_;

    std::mutex mutex_;  // over the board waiting
    std::shared_ptr<const board_view> waiting_;
    history::millis waiting_at_ = 0;
    bool taking_ = false;

    // On the serving thread.
    shared_text event_;
    std::uint64_t version_ = 0;
    std::size_t asked_ = 0;
    std::unordered_map<std::string, std::pair<int, shared_text>> answers_;
    bool stopped_ = false;
};

}  // namespace web
