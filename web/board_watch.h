// The board as quendrix-web serves it: read at start, then read again soon
// after each change the kernel tells of (inotify) and besides about once a
// second. Where the directory is on a local file system, the kernel tells
// of every change made to it, so the look each second finds nothing to do
// but once in 30 seconds; on a network file system (NFS, SMB/CIFS, FUSE
// and the like, where changes made on other machines go untold) each look
// reads the directory. Reads only.
#pragma once

#include <sys/inotify.h>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "board/board.h"

namespace web {

class board_watch {
public:
    using clock = std::chrono::system_clock;

    board_watch(boost::asio::io_context& io, board::system where, std::function<void()> on_change);
    ~board_watch();
    board_watch(const board_watch&) = delete;
    board_watch& operator=(const board_watch&) = delete;

    // Reads the board the first time. False with one line in `error` when
    // ONLINE.PRO does not open.
    bool start(std::string& error);
    void stop();

    // The board as last read; `readable` is false while ONLINE.PRO does not
    // open, and `problem` says why.
    const board::snapshot& now() const { return now_; }
    bool readable() const { return readable_; }
    const std::string& problem() const { return problem_; }
    // The board's JSON document (one line), and when it last changed.
    const std::string& json() const { return json_; }
    clock::time_point changed_at() const { return changed_at_; }
    // Counts the changes: every change gives a new number.
    std::uint64_t version() const { return version_; }
    const board::system& where() const { return where_; }

    // Looks at the directory now; calls on_change when the board changed.
    void look();

private:
    void schedule_tick();
    void read_events();
    void look_soon();
    void note_events(std::size_t bytes);

    board::system where_;
    std::function<void()> on_change_;
    boost::asio::steady_timer tick_;
    boost::asio::steady_timer soon_;
    boost::asio::posix::stream_descriptor events_;
    bool soon_pending_ = false;
    bool stopped_ = false;
    bool told_of_every_change_ = false;  // a local file system, watched
    std::chrono::steady_clock::time_point last_read_{};
    alignas(struct inotify_event) char event_area_[4096];

    board::snapshot now_;
    bool readable_ = false;
    std::string problem_;
    std::string json_;
    clock::time_point changed_at_{};
    std::uint64_t version_ = 0;
};

}  // namespace web
