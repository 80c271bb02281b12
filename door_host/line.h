// SPDX-License-Identifier: MIT
// The caller's line as the host's prompts and menu use it: text out (a new
// line goes out as CR LF), the caller's bytes in with a deadline, telnet
// taken care of on a telnet line (telnet_line.h), a terminal put into raw
// mode and given back as it was found.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "door_host/call.h"
#include "door_host/prompts.h"
#include "door_host/signals.h"
#include "door_host/telnet_line.h"
#include "runtime/posix_calls.h"

namespace door_host {

using steady = std::chrono::steady_clock;

// The call ends: the line is gone, the caller took too long, or the host
// was told to stop. `why` is the caller log's end.
struct call_ends {
    std::string why;
};

class caller_io {
public:
    caller_io(int fd, caller_kind kind, const wake_signals& wake, const runtime::posix_calls& calls);
    ~caller_io();
    caller_io(const caller_io&) = delete;
    caller_io& operator=(const caller_io&) = delete;

    // The start of the call: the telnet offers, or the terminal in raw mode.
    void start();
    // Text for the caller; "\n" goes out as CR LF. Throws call_ends when the
    // line is gone.
    void send(std::string_view text);
    // The caller's next byte by `deadline`; past it `farewell` is sent and
    // the call ends with `why`.
    std::uint8_t byte(steady::time_point deadline, const char* why, std::string_view farewell);
    // A line typed at a prompt (line_editor), echoed where the host echoes,
    // in code page 437. A line with characters that code page has no form
    // for is taken with '?' for them, and the caller is told so at once.
    // With `fixed`, `deadline` bounds the whole line; otherwise every key
    // gives the caller `idle` more.
    std::string read_line(std::string_view prompt, std::size_t longest, steady::time_point deadline, bool fixed,
                          std::chrono::seconds idle, const char* why, std::string_view farewell);
    // Drops what the caller typed ahead, waiting up to `grace` for the rest
    // of a line end that lags behind.
    void discard_typed_ahead(std::chrono::milliseconds grace);
    // Whether what the caller types is to be shown by the host.
    bool echoes() const;
    // The end of the call: what the caller sent and nobody read is taken off
    // the line first (so the last words are not lost to a reset), then the
    // caller gets end of input; a terminal gets its modes back.
    void finish();
    int fd() const { return fd_; }
    caller_kind kind() const { return kind_; }
    const telnet_codec& telnet() const { return telnet_; }

private:
    // Waits up to `timeout_ms` for bytes and takes them in; false when none
    // came. Throws call_ends for a line that is gone or an ending signal.
    bool fill(int timeout_ms);
    void raw(std::string_view bytes);
    [[noreturn]] void lost(int error);
    void give_terminal_back();

    int fd_;
    caller_kind kind_;
    const wake_signals& wake_;
    const runtime::posix_calls& calls_;
    bool socket_ = false;
    telnet_codec telnet_;
    line_ends ends_;
    std::string pending_;  // the caller's data bytes, not yet taken
    std::size_t taken_ = 0;
    bool terminal_saved_ = false;
    struct termios saved_{};
};

}  // namespace door_host
