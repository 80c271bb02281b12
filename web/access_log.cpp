// SPDX-License-Identifier: MIT
#include "web/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace web {

namespace {

// Queues finished log lines in memory and has one background thread append them to a file. write()
// and reopen() only change state shared under lock_ and wake the thread; run() takes the whole
// queue at once and writes it with the lock released. file_ is left to that thread from its start
// in open() until close() has joined it. log_text() and log_time() prepare parts of a line.
std::FILE* open_for_append(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) ::close(fd);
    return f;
}

}  // namespace

access_log::~access_log() { close(); }

bool access_log::open(const std::string& path, std::string& error) {
    path_ = path;
    file_ = open_for_append(path);
    if (file_ == nullptr) {
        error = "cannot open the access log " + log_text(path) + ": " + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void access_log::write(std::string line) {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (waiting_.size() >= queue_limit) {
            ++dropped_;
            return;
        }
        waiting_.push_back(std::move(line));
    }
    wake_.notify_one();
}

void access_log::reopen() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Only the first of several pending requests sets the split: with 3 lines waiting at the
        // first and 5 at the second, it stays at 3.
        if (!reopen_) reopen_at_ = waiting_.size();
        reopen_ = true;
    }
    wake_.notify_one();
}

void access_log::close() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        closing_ = true;
    }
    wake_.notify_one();
    // The thread writes what is still queued before it ends, and only then may file_ be closed
    // here.
    thread_.join();
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void access_log::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return closing_ || reopen_ || !waiting_.empty() || dropped_ != 0; });
        std::deque<std::string> lines;
        lines.swap(waiting_);
        std::size_t dropped = dropped_;
        dropped_ = 0;
        bool reopen = reopen_;
        reopen_ = false;
        // Lines of answers given before the reopen was asked for belong to
        // the file that was current then (the one a rotation moved away).
        const std::size_t before_reopen = reopen ? reopen_at_ : lines.size();
        bool closing = closing_;
        hold.unlock();
        const auto put = [this](auto from, auto to, std::size_t dropped_here) {
            if (file_ == nullptr) return;
            if (dropped_here != 0)
                std::fprintf(file_, "# %zu lines were dropped here: the log could not keep up\n", dropped_here);
            for (auto line = from; line != to; ++line) {
                std::fwrite(line->data(), 1, line->size(), file_);
                std::fputc('\n', file_);
            }
            std::fflush(file_);
        };
        const auto split = lines.begin() + static_cast<std::ptrdiff_t>(before_reopen);
        put(lines.begin(), split, dropped);
        if (reopen) {
            // The old file is closed only after the new one is open, so if opening fails the lines
            // go on into the old one.
            if (std::FILE* again = open_for_append(path_)) {
                if (file_ != nullptr) std::fclose(file_);
                file_ = again;
            }
            put(split, lines.end(), 0);
        }
        hold.lock();
        // Looked at under the lock again, because lines may have arrived while this batch was
        // being written.
        if (closing && waiting_.empty()) return;
    }
}

std::string log_text(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and index outside `digits`;
        // as unsigned it gives \xe9.
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

std::string log_time() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[40];
    // The fixed +0000 is right because gmtime_r() gives UTC. %b follows the C locale setting, so
    // month names are English only while that is unchanged.
    std::strftime(text, sizeof text, "[%d/%b/%Y:%H:%M:%S +0000]", &utc);
    return text;
}

}  // namespace web
