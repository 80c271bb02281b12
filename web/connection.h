// SPDX-License-Identifier: MIT
// An HTTP connection of quendrix-web. It reads one request head at a time,
// bounded in size (431 beyond) and in time (closed when no complete head
// came within the head timeout), answers it and reads the next. A head
// whose framing is not plain (a transfer coding, a Host missing or
// doubled) is refused and the connection closed, so that nothing a client
// sends is ever read as a request it did not mean. A request for /events
// turns the connection into an event stream (event_stream.h).
//
// What is shared (the page, its script and style, /api/nodes) goes out as
// it was made for this state of the board: no body is copied for a
// request, and a large one goes from a sealed in-memory file by sendfile.
// /api/nodes carries an entity tag (If-None-Match gets 304) and is sent
// gzipped to a client that asks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/hub.h"

namespace web {

class connection : public std::enable_shared_from_this<connection> {
public:
    using http_request = http::request<http::empty_body>;

    connection(std::shared_ptr<hub> h, tcp::socket socket);
    ~connection();

    void start() { read_head(); }
    void close();

    // Waiting for a request head, and since when.
    bool waiting() const { return waiting_ && !closed_; }
    steady::time_point waiting_since() const { return waiting_since_; }
    const std::string& client() const { return client_; }

    // What answers one path: a resource the hub holds, sent as it was made,
    // or one of the connection's own answers.
    struct route {
        std::string_view path;
        resource hub::*shared = nullptr;
        void (connection::*answers)(const http_request&, bool keep) = nullptr;
    };

private:
    bool trusted(const asio::ip::address& address) const;
    void find_client(const http_request& request);
    void read_head();
    void on_head(const error_code& ec);
    bool head_refused(const error_code& ec);
    void log_access(unsigned status, std::size_t bytes) const;

    template <typename extra_fields = void (*)(http::fields&)>
    void answer(http::status status, const char* type, std::string body, bool keep,
                extra_fields extra = [](http::fields&) {});
    void send(const resource& res, const http_request& request, bool keep);
    void send_head_and_file(std::shared_ptr<const sealed_file> file, bool keep);
    void send_file();
    void linger();
    void drain();
    void busy(const std::string& why, const std::string& kind);

    // The routes' own answers.
    void answer_history(const http_request& request, bool keep);
    void answer_health(const http_request& request, bool keep);
    void open_stream(const http_request& request, bool keep);

    static const route routes[];

    std::shared_ptr<hub> hub_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::string peer_;    // the peer's address
    std::string client_;  // the client's: the peer's, or as a trusted proxy names it
    std::string key_;     // what its streams count against
    bool peer_is_proxy_ = false;
    std::string request_line_ = "-", referer_ = "-", user_agent_ = "-";  // for the access log
    std::string head_;  // the head of the answer being written
    asio::steady_timer file_deadline_;
    std::shared_ptr<const sealed_file> file_;  // the body being sent from its file
    std::size_t file_sent_ = 0;
    bool keep_after_file_ = false;
    bool head_only_ = false;
    unsigned version_ = 11;
    bool closed_ = false;
    bool waiting_ = false;
    steady::time_point waiting_since_{};
    std::size_t drained_ = 0;
    char drain_area_[4096];
};

}  // namespace web
