// SPDX-License-Identifier: MIT
#include "web/event_stream.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace web {

event_stream::event_stream(std::shared_ptr<hub> h, tcp::socket socket, std::string address, stream_form form)
    : hub_(std::move(h)), socket_(std::move(socket)), deadline_(socket_.get_executor()), address_(std::move(address)),
      form_(form) {
    hub_->streams.insert(this);
    error_code ignored;
    socket_.non_blocking(true, ignored);  // write() tries a send that must not block
    // Each event goes in one write: sent at once, not held back until the
    // client has acknowledged the one before.
    socket_.set_option(tcp::no_delay(true), ignored);
}

event_stream::~event_stream() { leave(); }

void event_stream::start() {
    read_until_closed();
    offer();
}

void event_stream::offer() {
    if (!writing_ && !closed_ && !ending_ && shown_ != hub_->events.version()) {
        hub_->events.catch_up(shown_, sending_, form_);
        shown_ = hub_->events.version();
        write();
    }
}

void event_stream::keep_alive() {
    static const auto comment = std::make_shared<const std::string>(": keep-alive\n\n");
    if (!writing_ && !closed_ && !ending_) {
        sending_.assign(1, comment);
        write();
    }
}

// The kernel's unsent queue still holds what the client has not taken. A
// client that reads nothing otherwise keeps its slot for ever, as a small
// board's events fit the buffers.
void event_stream::check_taken(steady::time_point now) {
    if (closed_ || !oldest_) return;
    int unsent = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent < 0) return;
    const std::uint64_t held = std::min<std::uint64_t>(static_cast<std::uint64_t>(unsent), written_);
    const std::uint64_t taken = written_ - held;
    if (taken >= oldest_->end) {
        if (taken >= newest_->end) oldest_.reset();
        else oldest_ = newest_;
    }
    if (oldest_ && now - oldest_->at > hub_->options.write_timeout) {
        hub_->refuse("an event stream whose client took nothing within the write timeout was closed", address_);
        close();
    }
}

// The event that tells the page to open a new stream at once; the stream
// is closed at the next sweep whether or not the client has read it.
void event_stream::end_for_age() {
    static const auto again = std::make_shared<const std::string>("event: again\ndata: {}\n\n");
    if (closed_) return;
    if (ending_ || writing_) {
        close();
        return;
    }
    ending_ = true;
    sending_.assign(1, again);
    write();
    error_code ignored;
    if (!closed_) socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

event_stream* oldest_of_busiest(const hub& h, std::size_t more_than) {
    std::size_t most = 0;
    const std::string* busiest = nullptr;
    for (const auto& [address, count] : h.streams_of_address)
        if (count > most || (count == most && busiest != nullptr && address < *busiest)) {
            most = count;
            busiest = &address;
        }
    if (most <= more_than) return nullptr;
    event_stream* oldest = nullptr;
    for (event_stream* s : h.streams)
        if (busiest != nullptr && s->address() == *busiest && (oldest == nullptr || s->opened() < oldest->opened()))
            oldest = s;
    return oldest;
}

void event_stream::close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    deadline_.cancel();
    leave();
}

// Out of the hub's sets and counts, once.
void event_stream::leave() {
    if (left_) return;
    left_ = true;
    hub_->streams.erase(this);
    hub_->stream_left(address_);
}

// Writes the texts in `sending_`, which stay there (and alive) until the
// write is done. Most events go into the socket at once: one send, and
// nothing to wait for. What does not fit is written asynchronously.
void event_stream::write() {
    buffers_.clear();
    for (const auto& text : sending_) buffers_.push_back(asio::buffer(*text));
    error_code failed;
    std::size_t sent = socket_.write_some(buffers_, failed);
    if (failed && failed != asio::error::would_block && failed != asio::error::try_again) {
        close();
        return;
    }
    if (sent > 0) wrote(sent);
    if (!failed && sent == asio::buffer_size(buffers_)) {
        sending_.clear();
        return;
    }
    std::size_t keep_from = 0;
    while (keep_from < buffers_.size() && sent >= buffers_[keep_from].size()) sent -= buffers_[keep_from++].size();
    buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(keep_from));
    if (!buffers_.empty()) buffers_.front() += sent;
    writing_ = true;
    deadline_.expires_after(hub_->options.write_timeout);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->close();
    });
    asio::async_write(socket_, buffers_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
        self->writing_ = false;
        self->sending_.clear();
        self->deadline_.cancel();
        if (ec) {
            self->close();
            return;
        }
        self->wrote(n);
        self->offer();
    });
}

void event_stream::wrote(std::size_t n) {
    written_ += n;
    newest_ = pending{written_, steady::now()};
    if (!oldest_) oldest_ = newest_;
}

// Whatever the client sends on a stream is dropped; its end ends the stream
// at once.
void event_stream::read_until_closed() {
    socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](const error_code& ec, std::size_t) {
        if (ec) {
            self->close();
            return;
        }
        self->read_until_closed();
    });
}

}  // namespace web
