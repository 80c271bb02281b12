// SPDX-License-Identifier: MIT
// quendrix-web's access log: one line a request, in the combined format
// web log tools read, written by a thread of its own so that a slow disk
// never holds up the serving thread. At most `queue_limit` lines wait;
// beyond that lines are dropped and counted, and the count is written
// once there is room. SIGHUP has the file opened again (after a rotation).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace web {

class access_log {
public:
    static constexpr std::size_t queue_limit = 8192;

    access_log() = default;
    ~access_log();
    access_log(const access_log&) = delete;
    access_log& operator=(const access_log&) = delete;

    // Opens `path` for appending (made with mode 0640 when new) and starts
    // the writing thread. False with one line in `error` when it does not
    // open.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return thread_.joinable(); }

    void write(std::string line);  // without its line end
    void reopen();                 // at the next chance, on the writing thread
    void close();                  // writes what waits, then ends the thread

private:
    void run();

    std::string path_;
    std::FILE* file_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::string> waiting_;
    std::size_t dropped_ = 0;
    bool reopen_ = false;
    std::size_t reopen_at_ = 0;  // of the lines waiting, those before the reopen was asked for
    bool closing_ = false;
    std::thread thread_;
};

// A text from a request for a log line: printable ASCII as it is, a quote,
// a backslash and every other byte as \xHH, so that nothing a client sends
// can end a line, forge a field or act on a terminal that shows the log.
std::string log_text(std::string_view text);

// The time as the combined log format has it: "[25/Dec/2026:09:30:00 +0000]".
std::string log_time();

}  // namespace web
