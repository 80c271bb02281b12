// SPDX-License-Identifier: MIT
#include "door_host/line.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace door_host {

namespace {

// Carries the bytes between one caller and the host, whichever way the caller came, and turns each
// way a call can end into a call_ends exception with the text for it. Output goes through send()
// to raw(); input goes through fill() into a pending buffer, from which byte() and read_line()
// take it. Telnet callers pass through the telnet layer in both directions, while the others skip
// it. start() comes before any traffic and finish() after it, and the destructor gives a terminal
// back if that has not yet been done.
std::string signal_end(int number) {
    const char* name = sigabbrev_np(number);
    return std::string("signal:SIG") + (name != nullptr ? name : std::to_string(number).c_str());
}

}  // namespace

caller_io::caller_io(int fd, caller_kind kind, const wake_signals& wake, const runtime::posix_calls& calls)
    : fd_(fd), kind_(kind), wake_(wake), calls_(calls) {
    struct stat st{};
    // Decides between send/recv and write/read later on; a descriptor that cannot be examined is
    // treated as no socket.
    socket_ = calls_.fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
}

caller_io::~caller_io() { give_terminal_back(); }

void caller_io::give_terminal_back() {
    // A give-back that fails (interrupted, or the line in trouble) is tried
    // again: a caller's terminal is never left in raw mode on a whim.
    for (int attempt = 0; terminal_saved_ && attempt < 3; ++attempt)
        if (calls_.tcsetattr(fd_, TCSANOW, &saved_) == 0) terminal_saved_ = false;
}

void caller_io::start() {
    if (kind_ == caller_kind::telnet) {
        std::string wire;
        telnet_.start(wire);
        raw(wire);
    } else if (kind_ == caller_kind::ssh && calls_.tcgetattr(fd_, &saved_) == 0) {
        struct termios mode = saved_;
        ::cfmakeraw(&mode);
        // A read returns as soon as one byte is there, with no timer of the terminal's own; the
        // waiting is done by poll in fill().
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        // Set only once raw mode is really on, so give_terminal_back never restores a mode that
        // was not changed.
        if (calls_.tcsetattr(fd_, TCSANOW, &mode) == 0) terminal_saved_ = true;
    }
}

bool caller_io::echoes() const { return kind_ != caller_kind::telnet || telnet_.echoes(); }

void caller_io::lost(int error) {
    // A terminal whose other side went away answers EIO: the caller hung up.
    if (error == EIO && !socket_) throw call_ends{"hang-up"};
    // Gives for instance "line-lost:ECONNRESET"; an error without a name is shown by its number.
    const char* name = strerrorname_np(error);
    throw call_ends{std::string("line-lost:") + (name != nullptr ? name : std::to_string(error).c_str())};
}

void caller_io::raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that could end
        // the process.
        ssize_t n = socket_ ? calls_.send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                            : calls_.write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            // A write held by a caller who reads nothing still gives way to
            // a stop: the call ends and its node is cleared.
            if (errno == EINTR) {
                if (int number = wake_.ending()) throw call_ends{signal_end(number)};
                continue;
            }
            lost(errno);
        }
        if (n == 0) throw call_ends{"hang-up"};
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void caller_io::send(std::string_view text) {
    std::string lines;
    lines.reserve(text.size() + 8);
    for (char c : text) {
        // Callers of send() write plain '\n'. The terminal needs the carriage return as well, so
        // "a\nb" goes out as "a\r\nb".
        if (c == '\n') lines += '\r';
        lines += c;
    }
    if (kind_ == caller_kind::telnet) {
        std::string wire;
        telnet_.send(lines, wire);
        raw(wire);
    } else {
        raw(lines);
    }
}

// Waits once for input and moves what came into pending_. True means that something was read, not
// that pending_ grew: a lot may hold telnet negotiation only, or bytes that ends_ drops. So
// callers check the buffer itself. False covers a timeout, an interruption and a wake-up that ends
// nothing.
bool caller_io::fill(int timeout_ms) {
    struct pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    // Looked at before the poll, so that a stop which came in between calls is not slept through.
    if (int number = wake_.ending()) throw call_ends{signal_end(number)};
    int ready = calls_.poll(waits, wake_.fd() >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) {
            if (int number = wake_.ending()) throw call_ends{signal_end(number)};
            return false;
        }
        lost(errno);
    }
    // When there is no wake descriptor the second entry is not polled, and its revents stays at
    // the 0 it was set to.
    if (waits[1].revents != 0) {
        wake_.drain();
        if (int number = wake_.ending()) throw call_ends{signal_end(number)};
    }
    // A hang-up or error also sets revents without POLLIN, and the read below then finds out which
    // it is.
    if (waits[0].revents == 0) return false;
    char bytes[512];
    ssize_t n = socket_ ? calls_.recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT) : calls_.read(fd_, bytes, sizeof bytes);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return false;
        lost(errno);
    }
    if (n == 0) throw call_ends{"hang-up"};
    // The buffer starts afresh only when every byte was taken; otherwise the new ones go behind
    // those still waiting.
    if (taken_ == pending_.size()) {
        pending_.clear();
        taken_ = 0;
    }
    if (kind_ == caller_kind::telnet) {
        std::string data, wire;
        telnet_.receive(bytes, static_cast<std::size_t>(n), data, wire);
        // The telnet layer's replies go out at once, even when the caller sent no data for the
        // board.
        if (!wire.empty()) raw(wire);
        for (char c : data)
            if (ends_.keep(static_cast<std::uint8_t>(c))) pending_ += c;
    } else {
        for (ssize_t i = 0; i < n; ++i)
            if (ends_.keep(static_cast<std::uint8_t>(bytes[i]))) pending_ += bytes[i];
    }
    return true;
}

std::uint8_t caller_io::byte(steady::time_point deadline, const char* why, std::string_view farewell) {
    while (taken_ == pending_.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) {
            send(farewell);
            throw call_ends{why};
        }
        // Sleeps about a second at most before it looks at the clock again. The 1 makes up for the
        // cut to whole milliseconds: with 0.4 ms left, `left` would be 0, and 5.7 ms becomes 6.
        fill(static_cast<int>(left > 1000 ? 1000 : left) + 1);
    }
    return static_cast<std::uint8_t>(pending_[taken_++]);
}

std::string caller_io::read_line(std::string_view prompt, std::size_t longest, steady::time_point deadline, bool fixed,
                                 std::chrono::seconds idle, const char* why, std::string_view farewell) {
    send(prompt);
    line_editor editor(longest, kind_ == caller_kind::telnet && telnet_.facts().charset == "cp437");
    // With `fixed` the given deadline covers the whole line; without it the caller has `idle` from
    // the prompt and again from each byte.
    if (!fixed) deadline = steady::now() + idle;
    for (;;) {
        const std::uint8_t b = byte(deadline, why, farewell);
        if (!fixed) deadline = steady::now() + idle;
        std::string echo;
        const bool done = editor.feed(b, echo);
        if (done) {
            send("\n");
            // The text kept differs from what was typed, so the caller is shown what the board
            // will hold.
            if (editor.has_unshown())
                send("The board has no letter for some of that: it keeps \"" + cp437_as_utf8(editor.text()) + "\".\n");
            return editor.text();
        }
        if (!echo.empty() && echoes()) send(echo);
    }
}

void caller_io::discard_typed_ahead(std::chrono::milliseconds grace) {
    // What came with the choice is the first lot already: then only what is
    // there now goes too.
    const bool came_with_it = taken_ < pending_.size();
    pending_.clear();
    taken_ = 0;
    const auto deadline = steady::now() + (came_with_it ? std::chrono::milliseconds(0) : grace);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        const bool came = fill(left > 0 ? static_cast<int>(left) : 0);
        pending_.clear();
        taken_ = 0;
        if (came) break;  // after the first lot, only what is there now
        // `left` is from before the fill, so even with no grace there is one look at the line
        // before returning.
        if (left <= 0) return;
    }
    while (fill(0)) {
        pending_.clear();
        taken_ = 0;
    }
}

void caller_io::finish() {
    try {
        // Takes in what the caller still sent, since closing a TCP socket with unread input can
        // reset the connection and lose the last output. The limit of 64 rounds, at most 32768
        // bytes, keeps a caller who never stops sending from holding the call open.
        for (int i = 0; i < 64 && fill(0); ++i) {
        }
    } catch (const call_ends&) {
    }
    // Ends the sending side only; the descriptor stays open for its owner to close.
    if (socket_) ::shutdown(fd_, SHUT_WR);
    give_terminal_back();
}

}  // namespace door_host
