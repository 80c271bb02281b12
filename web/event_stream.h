// SPDX-License-Identifier: MIT
// An event stream of quendrix-web: a socket taken out of its HTTP
// connection, which gets the whole board at once and after that only the
// rows that change. A stream that is still writing when the board changes
// gets what it missed once its write is done (the changes in order, or the
// whole board where that is shorter), so a slow reader holds no queue of
// its own; one whose client has not taken what was written within the
// write timeout is closed, also when the kernel's buffers had room for it
// (the socket's unsent bytes tell).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/hub.h"

namespace web {

// Where all streams are taken: the oldest stream of the address that holds
// the most, which makes room for a newcomer from an address holding fewer
// than `more_than` (null when there is none such).
event_stream* oldest_of_busiest(const hub& h, std::size_t more_than = 0);

class event_stream : public std::enable_shared_from_this<event_stream> {
public:
    // `address`: the client's, whose count of streams this one is in;
    // `form`: the events it asked for.
    event_stream(std::shared_ptr<hub> h, tcp::socket socket, std::string address, stream_form form);
    ~event_stream();

    void start();
    // The board changed: sends what this stream has not shown yet, unless
    // a write is under way (then it follows that write).
    void offer();
    void keep_alive();
    // Closes the stream when its client has not taken, within the write
    // timeout, bytes that were written to the socket.
    void check_taken(steady::time_point now);
    void close();
    // Ended because of its age: the client is told to open another.
    void end_for_age();

    const std::string& address() const { return address_; }
    steady::time_point opened() const { return opened_; }

private:
    void leave();
    void write();
    void wrote(std::size_t n);
    void read_until_closed();

    // Bytes written up to `end` (counted from the stream's start) at `at`.
    struct pending {
        std::uint64_t end;
        steady::time_point at;
    };

    std::shared_ptr<hub> hub_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    std::string address_;
    steady::time_point opened_ = steady::now();
    bool ending_ = false;
    stream_form form_;
    std::uint64_t shown_ = 0;  // the board's state this stream has been sent
    std::vector<shared_text> sending_;
    std::vector<asio::const_buffer> buffers_;
    std::uint64_t written_ = 0;
    std::optional<pending> oldest_;  // the first write the client has not taken whole
    std::optional<pending> newest_;  // the last write
    bool writing_ = false;
    bool closed_ = false;
    bool left_ = false;
    char sink_[512];
};

}  // namespace web
