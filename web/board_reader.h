// SPDX-License-Identifier: MIT
// The board as the server serves it, read on a thread of its own: the
// serving thread never waits for the file system. A read that does not end
// within its deadline (a network file system whose server is gone, a disk
// that hangs) makes the board unavailable until the file system answers
// again; the board last read is then never served as the board of now.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "board/board.h"
#include "web/board_watch.h"

namespace web {

// One state of the board as served. Made once, shared, never changed.
struct board_view {
    std::uint64_t version = 0;  // every new state gets a larger number
    bool readable = false;
    std::string problem;      // why it is not, when it is not
    board::snapshot now;      // the board last read (rows of the last good read)
    std::string json;         // the board's JSON document, when readable
    board_watch::clock::time_point changed_at{};
};

class board_reader {
public:
    using on_change_type = std::function<void(std::shared_ptr<const board_view>)>;

    // `serving`: where on_change is called, with every new state.
    board_reader(boost::asio::io_context& serving, board::system where, std::chrono::milliseconds deadline,
                 on_change_type on_change,
                 board_watch::kernel_events events = board_watch::kernel_events::heeded);
    ~board_reader();
    board_reader(const board_reader&) = delete;
    board_reader& operator=(const board_reader&) = delete;

    // Starts the reading thread and waits for the first read, at most the
    // deadline. False with one line in `error` only when the system
    // directory is not a directory; a board that cannot be read, or not in
    // time, starts as unavailable.
    // `first_by`: when the first read is waited for at most (by default the
    // deadline from now).
    bool start(std::string& error, std::optional<std::chrono::steady_clock::time_point> first_by = std::nullopt);
    // Ends the reading thread. When it is held in the file system beyond the
    // deadline it is left behind: false, and the process should then end
    // without waiting for it.
    bool stop();

    // The state as now served (on the serving thread).
    std::shared_ptr<const board_view> now() const { return now_; }
    const board::system& where() const { return where_; }

private:
    void begin_work();
    void end_work();
    void check_deadline();
    void hand_over(std::shared_ptr<board_view> view);
    void publish(std::shared_ptr<board_view> view);
    std::shared_ptr<board_view> view_of_watch() const;

    boost::asio::io_context& serving_;
    board::system where_;
    std::chrono::milliseconds deadline_;
    on_change_type on_change_;
    board_watch::kernel_events events_;

    // The reading thread and what runs on it.
    boost::asio::io_context reading_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::unique_ptr<board_watch> watch_;
    std::thread thread_;
    std::mutex ended_lock_;
    std::condition_variable ended_signal_;
    bool ended_ = false;

    // Shared by the two threads: when the reading thread began what it is
    // doing in the file system (steady nanoseconds; 0: nothing), and
    // whether the serving thread has shown the board as stalled since.
    std::mutex busy_lock_;
    long long busy_since_ = 0;
    bool stall_shown_ = false;
    // The newest state handed to the serving thread and not yet taken.
    std::mutex waiting_lock_;
    std::shared_ptr<board_view> waiting_;
    bool handing_ = false;

    // The serving thread's own.
    boost::asio::steady_timer deadline_check_;
    std::shared_ptr<const board_view> now_;
    std::uint64_t version_ = 0;
    bool stopped_ = false;
};

}  // namespace web
