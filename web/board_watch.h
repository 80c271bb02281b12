// SPDX-License-Identifier: MIT
// The board as quendrix-web serves it: read at start, then looked at once a
// second and read again whenever a look finds a change; besides, read once
// for each change the kernel tells of (inotify), for speed: at once when
// the change is complete, a moment after when it may still be under way.
//
// On a local file system the look each second is cheap: the directory's and
// ONLINE.PRO's status (a file replaced by a rename, or one that comes or
// goes, changes the directory's modification time; the host rewrites
// ONLINE.PRO in place), and that of every file of the board that is a link
// (a symbolic link, or a file with another name, which can be written
// through that name with no word from the kernel about the directory),
// compared to the nanosecond with the sizes and inode numbers, and a full
// read when anything differs. A directory that is another one now under
// its name (a symbolic link switched, a mount over it) is watched anew. A read that falls within
// two seconds of the newest of those times is followed by one more at the
// next look, so that a second change within the same timestamp tick is not
// missed. On a network file system (NFS, SMB/CIFS, FUSE and the like, where
// the kernel tells nothing of changes made on other machines and a file's
// status may be cached), and wherever the kernel does not watch the
// directory, each look reads the board in full. Reads only.
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"

namespace web {

class board_watch {
public:
    using clock = std::chrono::system_clock;

    // heeded: the kernel's change events are taken (the server). ignored: no
    // event is asked for and the directory is treated as watched all the
    // same, so that only the look each second finds a change (tests).
    enum class kernel_events { heeded, ignored };

    board_watch(boost::asio::io_context& io, board::system where, std::function<void()> on_change,
                kernel_events events = kernel_events::heeded);
    ~board_watch();
    board_watch(const board_watch&) = delete;
    board_watch& operator=(const board_watch&) = delete;

    // Reads the board the first time and goes on watching it. False with one
    // line in `error` only when the system directory is not a directory; a
    // board whose ONLINE.PRO does not open (yet) is watched all the same,
    // and is not readable until it does.
    bool start(std::string& error);
    void stop();

    // Called before and after each look that may wait for the file system,
    // so that a caller can tell a look that takes too long.
    void set_work_hooks(std::function<void()> begin, std::function<void()> end) {
        begin_work_ = std::move(begin);
        end_work_ = std::move(end);
    }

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
    // How many times the board has been read in full.
    std::uint64_t full_reads() const { return full_reads_; }

    // Reads the board now; calls on_change when it changed.
    void look();

private:
    // What the cheap look compares of one file.
    struct file_mark {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified{};
        bool operator==(const file_mark& other) const;
    };
    struct marks {
        file_mark dir;
        file_mark online;
        std::vector<file_mark> linked;  // the board's files that are links, as the last read found them
        bool operator==(const marks&) const = default;
    };
    marks marks_now() const;
    static file_mark mark_of(const struct stat& st);

    void watch_directory();
    void schedule_tick();
    void tick();
    void read_events();
    void look_soon();
    void look_now();
    // True when the events name a file of the board whose change is
    // complete (written and closed, renamed in or out, removed) and no file
    // of the board still being written.
    bool note_events(std::size_t bytes);

    board::system where_;
    std::function<void()> on_change_;
    std::function<void()> begin_work_, end_work_;
    kernel_events kernel_events_;
    boost::asio::steady_timer tick_;
    boost::asio::steady_timer soon_;
    boost::asio::posix::stream_descriptor events_;
    int watch_ = -1;  // the directory's inotify watch
    bool soon_pending_ = false;
    std::uint64_t soon_serial_ = 0;  // the wait for a look soon that counts
    bool stopped_ = false;
    bool told_of_local_changes_ = false;  // a local file system, watched
    std::chrono::steady_clock::time_point last_read_{};
    std::string online_path_;  // ONLINE.PRO as found at the last read
    std::vector<board::linked_file> linked_;  // as the last read found them
    marks marks_;              // as they were at the last read
    bool read_again_ = false;  // the last read fell within a timestamp tick of a change
    alignas(struct inotify_event) char event_area_[4096];

    board::snapshot now_;
    bool readable_ = false;
    std::string problem_;
    std::string json_;
    clock::time_point changed_at_{};
    std::uint64_t version_ = 0;
    std::uint64_t full_reads_ = 0;
};

}  // namespace web
