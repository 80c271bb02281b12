// SPDX-License-Identifier: MIT
// The HTTP side of quendrix-web, on Boost.Beast over Asio: one thread, one
// io_context, every connection asynchronous. This file holds that one
// concern, the connections (requests, event streams, the listening socket,
// the limits, the log lines and the end on a signal); the board's reading
// and the page are beside it.
//
// A connection reads one request head at a time, bounded in size (431
// beyond) and in time (closed when no complete head came within the head
// timeout), answers it and reads the next. A head whose framing is not
// plain (a transfer coding, a Host missing or doubled) is refused and the
// connection closed, so that nothing a client sends is ever read as a
// request it did not mean. A request for /events turns its connection into
// an event stream: the socket is taken out of the HTTP stream and gets the
// whole board at once and after that only the rows that change. A stream
// that is still writing when the board changes gets what it missed once its
// write is done (the changes in order, or the whole board where that is
// shorter), so a slow reader holds no queue of its own; one whose client
// has not taken what was written within the write timeout is closed, also
// when the kernel's buffers had room for it (the socket's unsent bytes
// tell).
//
// The page, its script and style and /api/nodes are made once for each
// state of the board and shared by every answer: no body is copied for a
// request, and a large one goes from a sealed in-memory file by sendfile.
// /api/nodes carries an entity tag (If-None-Match gets 304) and is sent
// gzipped to a client that asks, from a form made once per change.
//
// Connections and streams together are held below the descriptors the
// process may open, less a reserve: at the limit the connection that has
// waited longest for a request head makes room, so that /healthz and the
// page still answer when silent connections pile up.
#include "web/server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "web/access_log.h"
#include "web/board_events.h"
#include "web/board_reader.h"
#include "web/forwarded.h"
#include "web/history.h"
#include "web/page.h"
#include "web/served.h"

namespace web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A request head larger than this gets 431.
constexpr std::uint32_t head_limit = 8 * 1024;
// An idle event stream gets a comment this often, so that proxies and the
// server itself notice a client that has gone.
constexpr auto keep_alive_interval = std::chrono::seconds(20);
// What is read and dropped after a last answer, at most.
constexpr std::size_t max_drained = 1024 * 1024;
// Descriptors kept free of connections: for the listening socket's next
// accept, the board's reading and the logs.
constexpr std::size_t descriptor_reserve = 64;
// A refusal of the same kind is logged at most once in this; the ones in
// between are counted in the next line.
constexpr auto refusal_log_interval = std::chrono::seconds(10);

using steady = std::chrono::steady_clock;

class connection;
class event_stream;

// What every connection shares: the settings, the board in the forms it is
// served in, and the open connections (so that a signal can close them).
struct hub {
    server_options options;
    std::string name;  // the program's, at the start of each log line
    std::unordered_set<connection*> connections;
    std::unordered_set<event_stream*> streams;
    std::size_t streams_opening = 0;  // heads being written, counted against the limit
    // Open and opening streams by client address.
    std::unordered_map<std::string, std::size_t> streams_of_address;
    std::size_t max_connections = 0;  // connections and streams at once
    event_history events;
    board::snapshot shown;  // the board as the last event has it
    bool shown_readable = false;
    resource page;
    resource script;
    resource style;
    resource api;
    history_keeper* history = nullptr;  // null: no history kept
    bool readable = true;
    bool board_shown = false;  // a board has been taken (for the log lines of a change)
    bool stopping = false;
    access_log log;

    // Refusals by kind, for their log lines.
    struct refusals {
        steady::time_point last_line{};
        std::size_t since = 0;  // not yet in a line
        std::string last_address;
    };
    std::map<std::string, refusals> refused;

    void log_line(const std::string& text) const {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), text.c_str());
        std::fflush(stderr);
    }
    // A client refused by a limit: a line now, or counted into the next one.
    void refuse(const std::string& kind, const std::string& address) {
        refusals& r = refused[kind];
        ++r.since;
        r.last_address = address;
        if (r.last_line == steady::time_point{} || steady::now() - r.last_line >= refusal_log_interval) tell(kind, r);
    }
    // Refusals counted and not yet told, once their interval has passed.
    void tell_refusals() {
        for (auto& [kind, r] : refused)
            if (r.since != 0 && steady::now() - r.last_line >= refusal_log_interval) tell(kind, r);
    }
    void tell(const std::string& kind, refusals& r) {
        log_line("refused " + std::to_string(r.since) + (r.since == 1 ? " client" : " clients") + ": " + kind +
                 " (the last from " + r.last_address + ")");
        r.since = 0;
        r.last_line = steady::now();
    }
};

void safety_headers(http::fields& fields) {
    fields.set("Content-Security-Policy", content_security_policy);
    fields.set("X-Content-Type-Options", "nosniff");
    fields.set("Referrer-Policy", "no-referrer");
}

// ---- event streams ---------------------------------------------------------------

class event_stream : public std::enable_shared_from_this<event_stream> {
public:
    // `address`: the client's, whose count of streams this one is in.
    event_stream(std::shared_ptr<hub> h, tcp::socket socket, std::string address)
        : hub_(std::move(h)), socket_(std::move(socket)), deadline_(socket_.get_executor()), address_(std::move(address)) {
        hub_->streams.insert(this);
        error_code ignored;
        socket_.non_blocking(true, ignored);  // write() tries a send that must not block
        // Each event goes in one write: sent at once, not held back until the
        // client has acknowledged the one before.
        socket_.set_option(tcp::no_delay(true), ignored);
    }
    ~event_stream() { leave(); }

    void start() {
        read_until_closed();
        offer();
    }

    // The board changed: sends what this stream has not shown yet, unless
    // a write is under way (then it follows that write).
    void offer() {
        if (!writing_ && !closed_ && shown_ != hub_->events.version()) {
            hub_->events.catch_up(shown_, sending_);
            shown_ = hub_->events.version();
            write();
        }
    }

    void keep_alive() {
        static const auto comment = std::make_shared<const std::string>(": keep-alive\n\n");
        if (!writing_ && !closed_) {
            sending_.assign(1, comment);
            write();
        }
    }

    // Closes the stream when its client has not taken, within the write
    // timeout, bytes that were written to the socket: the kernel's unsent
    // queue still holds them. A client that reads nothing otherwise keeps
    // its slot for ever, as a small board's events fit the buffers.
    void check_taken(steady::time_point now) {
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

    void close() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        deadline_.cancel();
        leave();
    }

private:
    // Out of the hub's sets and counts, once.
    void leave() {
        if (left_) return;
        left_ = true;
        hub_->streams.erase(this);
        auto found = hub_->streams_of_address.find(address_);
        if (found != hub_->streams_of_address.end() && --found->second == 0) hub_->streams_of_address.erase(found);
    }

    // Writes the texts in `sending_`, which stay there (and alive) until
    // the write is done. Most events go into the socket at once: one send,
    // and nothing to wait for. What does not fit is written asynchronously.
    void write() {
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
        asio::async_write(socket_, buffers_,
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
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

    void wrote(std::size_t n) {
        written_ += n;
        newest_ = pending{written_, steady::now()};
        if (!oldest_) oldest_ = newest_;
    }

    // Whatever the client sends on a stream is dropped; its end ends the
    // stream at once.
    void read_until_closed() {
        socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) {
                self->close();
                return;
            }
            self->read_until_closed();
        });
    }

    // Bytes written up to `end` (counted from the stream's start) at `at`.
    struct pending {
        std::uint64_t end;
        steady::time_point at;
    };

    std::shared_ptr<hub> hub_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    std::string address_;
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

// ---- HTTP connections ------------------------------------------------------------

// A transfer coding's name, lower case, without parameters.
std::string coding_name(std::string_view text) {
    text = text.substr(0, text.find(';'));
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string name(text);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// What the framing of a request head calls for.
enum class framing { plain, body, unknown_coding, unreadable };

framing framing_of(const http::request<http::empty_body>& request) {
    std::vector<std::string> codings;
    bool any = false;
    auto [first, last] = request.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        any = true;
        std::string_view value(field->value().data(), field->value().size());
        for (std::size_t at = 0; at <= value.size();) {
            std::size_t comma = value.find(',', at);
            if (comma == std::string_view::npos) comma = value.size();
            std::string name = coding_name(value.substr(at, comma - at));
            if (!name.empty()) codings.push_back(name);
            at = comma + 1;
        }
    }
    if (!any) return framing::plain;
    // A body whose end cannot be told: the rest of the connection cannot be
    // read as requests.
    if (codings.empty() || codings.back() != "chunked" || request.count(http::field::content_length) != 0)
        return framing::unreadable;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
        if (codings[i] != "gzip" && codings[i] != "deflate" && codings[i] != "compress" && codings[i] != "x-gzip" &&
            codings[i] != "x-compress")
            return framing::unreadable;  // chunked twice, or a coding no one knows
    return codings.size() == 1 ? framing::body : framing::unknown_coding;
}

// What the per-address stream limit counts by: an IPv4 address, or the /64
// network of an IPv6 one (one host commonly holds a whole /64).
std::string limit_key(const std::string& address_text) {
    error_code ec;
    auto address = asio::ip::make_address(address_text, ec);
    if (ec || !address.is_v6() || address.to_v6().is_v4_mapped()) return address_text;
    auto bytes = address.to_v6().to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

class connection : public std::enable_shared_from_this<connection> {
public:
    connection(std::shared_ptr<hub> h, tcp::socket socket)
        : hub_(std::move(h)), stream_(std::move(socket)), buffer_(2 * head_limit), file_deadline_(stream_.get_executor()) {
        // Raw sends (sendfile) must never block the one thread.
        error_code ignored;
        stream_.socket().non_blocking(true, ignored);
        error_code ec;
        auto peer = stream_.socket().remote_endpoint(ec);
        peer_ = ec ? std::string("-") : peer.address().to_string();
        peer_is_proxy_ = !ec && trusted(peer.address());
        client_ = peer_;
        hub_->connections.insert(this);
    }
    ~connection() { hub_->connections.erase(this); }

    void start() { read_head(); }

    void close() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        file_deadline_.cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        hub_->connections.erase(this);
    }

    // Waiting for a request head, and since when.
    bool waiting() const { return waiting_ && !closed_; }
    steady::time_point waiting_since() const { return waiting_since_; }
    const std::string& client() const { return client_; }

private:
    bool trusted(const asio::ip::address& address) const {
        return trusted_proxy(address, hub_->options.trusted_proxies);
    }

    // The client's address: the peer's, or what a trusted proxy in front
    // says of the client (the last entry of X-Forwarded-For it set).
    void find_client(const http::request<http::empty_body>& request) {
        auto field = request.find("X-Forwarded-For");
        client_ = field == request.end()
                      ? peer_
                      : forwarded_client(peer_, peer_is_proxy_,
                                         std::string_view(field->value().data(), field->value().size()));
    }

    void read_head() {
        parser_.emplace();
        parser_->header_limit(head_limit);
        waiting_ = true;
        waiting_since_ = steady::now();
        request_line_ = "-";
        referer_ = user_agent_ = "-";
        stream_.expires_after(hub_->options.head_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_head(ec); });
    }

    static constexpr const char* plain_text = "text/plain; charset=utf-8";

    void on_head(const error_code& ec) {
        waiting_ = false;
        if (closed_) return;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            answer(http::status::request_header_fields_too_large, plain_text, "request head too large\n", false);
            return;
        }
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            answer(http::status::bad_request, plain_text, "bad request\n", false);
            return;
        }
        if (ec) {  // the head timeout, the client's end, a reset
            close();
            return;
        }
        const auto& request = parser_->get();
        head_only_ = request.method() == http::verb::head;
        version_ = request.version();
        find_client(request);
        request_line_ = std::string(request.method_string()) + " " + std::string(request.target()) + " HTTP/" +
                        std::to_string(version_ / 10) + "." + std::to_string(version_ % 10);
        if (auto f = request.find(http::field::referer); f != request.end()) referer_ = std::string(f->value());
        if (auto f = request.find(http::field::user_agent); f != request.end()) user_agent_ = std::string(f->value());

        // The framing first: a request whose end cannot be told is answered
        // and the connection closed, never read on.
        switch (framing_of(request)) {
            case framing::plain: break;
            case framing::body:
                answer(http::status::bad_request, plain_text, "a request body is not taken here\n", false);
                return;
            case framing::unknown_coding:
                answer(http::status::not_implemented, plain_text, "transfer coding not implemented\n", false);
                return;
            case framing::unreadable:
                answer(http::status::bad_request, plain_text, "bad request: the message framing cannot be read\n",
                       false);
                return;
        }
        const std::size_t hosts = request.count(http::field::host);
        if (hosts > 1 || (hosts == 0 && version_ >= 11)) {
            answer(http::status::bad_request, plain_text, "bad request: one Host header is wanted\n", false);
            return;
        }
        if (request.method() != http::verb::get && !head_only_) {
            answer(http::status::method_not_allowed, plain_text, "method not allowed\n", false,
                   [](http::fields& f) { f.set(http::field::allow, "GET, HEAD"); });
            return;
        }
        // A GET or HEAD carries no body; one that says it does is refused
        // rather than read.
        if ((parser_->content_length() && *parser_->content_length() > 0) || parser_->chunked()) {
            answer(http::status::bad_request, plain_text, "a request body is not taken here\n", false);
            return;
        }
        const bool keep = request.keep_alive();
        std::string_view target(request.target().data(), request.target().size());
        target = target.substr(0, target.find('?'));

        if (target == "/") {
            send(hub_->page, request, keep);
        } else if (target == "/board.js") {
            send(hub_->script, request, keep);
        } else if (target == "/board.css") {
            send(hub_->style, request, keep);
        } else if (target == "/api/nodes") {
            send(hub_->api, request, keep);
        } else if (target == "/api/calls" || target == "/api/usage") {
            std::string_view whole(request.target().data(), request.target().size());
            std::size_t mark = whole.find('?');
            std::string body;
            int status = history_answer(hub_->history, target,
                                        mark == std::string_view::npos ? std::string_view() : whole.substr(mark + 1), body);
            answer(static_cast<http::status>(status), "application/json; charset=utf-8", std::move(body), keep);
        } else if (target == "/healthz") {
            answer(http::status::ok, plain_text, "ok\n", keep);
        } else if (target == "/events") {
            open_stream();
        } else {
            answer(http::status::not_found, plain_text, "not found\n", keep);
        }
    }

    // One line of the access log for the answer to the request just read.
    void log_access(unsigned status, std::size_t bytes) const {
        if (!hub_->log.is_open()) return;
        hub_->log.write(client_ + " - - " + log_time() + " \"" + log_text(request_line_) + "\" " +
                        std::to_string(status) + " " + std::to_string(bytes) + " \"" + log_text(referer_) + "\" \"" +
                        log_text(user_agent_) + "\"");
    }

    template <typename extra_fields = void (*)(http::fields&)>
    void answer(http::status status, const char* type, std::string body, bool keep,
                extra_fields extra = [](http::fields&) {}) {
        auto response = std::make_shared<http::response<http::string_body>>(status, version_);
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-store");
        safety_headers(*response);
        extra(*response);
        response->keep_alive(keep);
        response->body() = std::move(body);
        response->prepare_payload();
        if (head_only_) response->body().clear();  // the length stays that of GET's body
        log_access(static_cast<unsigned>(status), response->body().size());
        stream_.expires_after(hub_->options.write_timeout);
        http::async_write(stream_, *response, [self = shared_from_this(), response](const error_code& ec, std::size_t) {
            if (ec) {
                self->close();
            } else if (!response->keep_alive()) {
                self->linger();
            } else {
                self->read_head();
            }
        });
    }

    // Sends a resource as it was made: the head put together here, the body
    // shared. A tagged resource whose tag the client names gets 304, and its
    // gzip form goes to a client that takes it.
    void send(const resource& res, const http::request<http::empty_body>& request, bool keep) {
        const representation* chosen = &res.plain;
        if (res.gzip) {
            auto accept = request.find(http::field::accept_encoding);
            if (accept != request.end() && accepts_gzip(std::string_view(accept->value().data(), accept->value().size())))
                chosen = &*res.gzip;
        }
        bool not_modified = false;
        if (res.status == 200 && !chosen->etag.empty()) {
            auto tags = request.find(http::field::if_none_match);
            not_modified = tags != request.end() &&
                           etag_matches(std::string_view(tags->value().data(), tags->value().size()), chosen->etag);
        }
        head_.assign(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
        const unsigned status = not_modified ? 304 : res.status;
        head_ += std::to_string(status);
        head_ += ' ';
        auto reason = http::obsolete_reason(http::int_to_status(status));
        head_.append(reason.data(), reason.size());
        head_ += "\r\n";
        head_ += not_modified ? chosen->not_modified_fields : chosen->fields;
        if (version_ >= 11 && !keep) head_ += "Connection: close\r\n";
        if (version_ < 11 && keep) head_ += "Connection: keep-alive\r\n";
        head_ += "\r\n";
        const bool with_body = !head_only_ && !not_modified;
        log_access(status, with_body ? chosen->body->size() : 0);
        if (with_body && chosen->file) {
            send_head_and_file(chosen->file, keep);
            return;
        }
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(*chosen->body)};
        if (!with_body) buffers[1] = asio::const_buffer();
        stream_.expires_after(hub_->options.write_timeout);
        asio::async_write(stream_, buffers,
                          [self = shared_from_this(), body = chosen->body, keep](const error_code& ec, std::size_t) {
                              if (ec) {
                                  self->close();
                              } else if (!keep) {
                                  self->linger();
                              } else {
                                  self->read_head();
                              }
                          });
    }

    // The head from memory, held back (MSG_MORE) so that the body follows
    // it in the same segments; the body by sendfile from its sealed file.
    void send_head_and_file(std::shared_ptr<const sealed_file> file, bool keep) {
        file_ = std::move(file);
        file_sent_ = 0;
        keep_after_file_ = keep;
        const int socket = stream_.socket().native_handle();
        ssize_t n = ::send(socket, head_.data(), head_.size(), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(head_.size())) {
            send_file();
            return;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            close();
            return;
        }
        const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        stream_.expires_after(hub_->options.write_timeout);
        asio::async_write(stream_, asio::buffer(head_.data() + sent, head_.size() - sent),
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->send_file();
                          });
    }

    void send_file() {
        if (closed_) return;
        const int socket = stream_.socket().native_handle();
        while (file_sent_ < file_->size) {
            off_t offset = static_cast<off_t>(file_sent_);
            ssize_t n = ::sendfile(socket, file_->fd, &offset, file_->size - file_sent_);
            if (n > 0) {
                file_sent_ = static_cast<std::size_t>(offset);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Until the socket takes more, for the write timeout at most.
                file_deadline_.expires_after(hub_->options.write_timeout);
                file_deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
                    if (!ec) self->close();
                });
                stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
                    self->file_deadline_.cancel();
                    if (ec) {
                        self->close();
                        return;
                    }
                    self->send_file();
                });
                return;
            }
            close();  // the client has gone
            return;
        }
        file_.reset();
        if (keep_after_file_) read_head();
        else linger();
    }

    // After the last answer: no more is sent, and what the client still
    // sends (the rest of a refused head or body) is read and dropped for a
    // moment, so that closing with unread bytes does not reset the
    // connection before the client has read the answer.
    void linger() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(1));
        drain();
    }
    void drain() {
        stream_.async_read_some(asio::buffer(drain_area_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > max_drained) {
                self->close();
                return;
            }
            self->drain();
        });
    }

    void busy(const std::string& why, const std::string& kind) {
        hub_->refuse(kind, client_);
        answer(http::status::service_unavailable, plain_text, why, false,
               [](http::fields& f) { f.set(http::field::retry_after, "10"); });
    }

    void open_stream() {
        if (head_only_) {
            answer(http::status::ok, "text/event-stream", "", false);
            return;
        }
        if (hub_->streams.size() + hub_->streams_opening >= hub_->options.max_streams) {
            busy("too many open event streams; try again later\n", "all event streams are taken (--max-streams)");
            return;
        }
        key_ = limit_key(client_);
        std::size_t& of_address = hub_->streams_of_address[key_];
        if (of_address >= hub_->options.max_streams_per_address) {
            busy("too many open event streams from your address; try again later\n",
                 "too many event streams from one address (--max-streams-per-address)");
            return;
        }
        auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, version_);
        response->set(http::field::content_type, "text/event-stream");
        response->set(http::field::cache_control, "no-store");
        response->set("X-Accel-Buffering", "no");
        safety_headers(*response);
        response->keep_alive(false);  // the stream ends with the connection
        log_access(200, 0);
        // Counted now, so that the limits hold while the head is written.
        ++hub_->streams_opening;
        ++of_address;
        stream_.expires_after(hub_->options.write_timeout);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
        http::async_write_header(
            stream_, *serializer, [self = shared_from_this(), response, serializer](const error_code& ec, std::size_t) {
                --self->hub_->streams_opening;
                if (ec || self->closed_) {
                    auto found = self->hub_->streams_of_address.find(self->key_);
                    if (found != self->hub_->streams_of_address.end() && --found->second == 0)
                        self->hub_->streams_of_address.erase(found);
                    self->close();
                    return;
                }
                self->stream_.expires_never();
                self->closed_ = true;
                self->hub_->connections.erase(self.get());
                auto stream =
                    std::make_shared<event_stream>(self->hub_, self->stream_.release_socket(), self->key_);
                stream->start();
            });
    }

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

// ---- the server ----------------------------------------------------------------------

class server {
public:
    server(asio::io_context& io, const board::system& where, const server_options& options)
        : io_(io),
          hub_(std::make_shared<hub>()),
          reader_(io, where, options.read_deadline,
                  [this](std::shared_ptr<const board_view> view) { board_changed(*view); }),
          acceptor_(io),
          signals_(io, SIGTERM, SIGINT, SIGHUP),
          keep_alive_(io),
          sweep_(io) {
        hub_->options = options;
        hub_->script = make_resource(200, "text/javascript; charset=utf-8", "no-store", std::string(board_script), false);
        hub_->style = make_resource(200, "text/css; charset=utf-8", "no-store", std::string(board_style), false);
        if (!options.history_file.empty()) {
            history_.emplace(io, options.history_file, options.history_days, [this] { history_changed(); });
            hub_->history = &*history_;
        }
    }

    bool start(const std::string& name) {
        hub_->name = name;
        hub_->max_connections = connection_limit();
        std::string error;
        if (!hub_->options.access_log.empty() && !hub_->log.open(hub_->options.access_log, error)) {
            hub_->log_line(error);
            return false;
        }
        if (history_ && !history_->start(error)) {
            hub_->log_line(error);
            return false;
        }
        if (!reader_.start(error)) {
            hub_->log_line(error);
            return false;
        }
        board_changed(*reader_.now());
        error_code ec;
        tcp::resolver resolver(io_);
        auto endpoints = resolver.resolve(hub_->options.host, hub_->options.port,
                                          tcp::resolver::numeric_service | tcp::resolver::passive, ec);
        if (!ec && !endpoints.empty()) {
            tcp::endpoint at = endpoints.begin()->endpoint();
            acceptor_.open(at.protocol(), ec);
            if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec) acceptor_.bind(at, ec);
            if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec || endpoints.empty()) {
            hub_->log_line("cannot listen on " + hub_->options.host + ":" + hub_->options.port + ": " +
                           (ec ? ec.message() : std::string("no such address")));
            return false;
        }
        tcp::endpoint bound = acceptor_.local_endpoint();
        std::string host = bound.address().to_string();
        if (bound.address().is_v6()) host = "[" + host + "]";
        std::printf("%s: serving the board of %s on http://%s:%u/\n", name.c_str(), reader_.where().dir.c_str(),
                    host.c_str(), static_cast<unsigned>(bound.port()));
        std::fflush(stdout);
        accept();
        wait_for_signal();
        schedule_keep_alive();
        schedule_sweep();
        return true;
    }

    // Whether the reading thread ended with the server (it may be held in
    // a file system that does not answer).
    bool reader_ended() const { return reader_ended_; }

private:
    // The soft limit of descriptors raised to the hard one; connections and
    // streams are held below it, less the reserve.
    static std::size_t connection_limit() {
        struct rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024 - descriptor_reserve;
        if (limit.rlim_cur < limit.rlim_max) {
            struct rlimit raised = limit;
            // An unlimited hard limit is not one the kernel lets a process take.
            raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1048576 : limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        const std::size_t open_at_most = limit.rlim_cur == RLIM_INFINITY ? 1048576 : limit.rlim_cur;
        return open_at_most > 2 * descriptor_reserve ? open_at_most - descriptor_reserve : descriptor_reserve;
    }

    void wait_for_signal() {
        signals_.async_wait([this](const error_code& e, int signal) {
            if (e) return;
            if (signal == SIGHUP) {
                // Nothing to reread: the board is looked at all the time.
                if (hub_->log.is_open()) {
                    hub_->log.reopen();
                    hub_->log_line("SIGHUP: the access log " + log_text(hub_->options.access_log) + " is opened again");
                } else {
                    hub_->log_line("SIGHUP: nothing to open again");
                }
                wait_for_signal();
                return;
            }
            hub_->log_line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
            stop();
        });
    }

    void board_changed(const board_view& board) {
        if (!hub_->board_shown && !board.readable) {
            hub_->log_line("the board is unavailable: " + board.problem);
        } else if (hub_->board_shown && hub_->readable != board.readable) {
            hub_->log_line(board.readable ? std::string("the board is available again")
                                          : "the board is unavailable: " + board.problem);
        }
        hub_->board_shown = true;
        hub_->readable = board.readable;
        // Everything the board is served as, made once for this state of it.
        // A stream that opens gets the history as it stands with the board;
        // the history's own change follows the board's to every stream, so
        // that writing it delays no stream's board.
        auto whole = std::make_shared<const std::string>(board_event(board) + (history_ ? history_->event() : ""));
        shared_text step = whole;
        if (board.readable && hub_->shown_readable && hub_->events.version() > 0) {
            auto change = change_event(event_id(board.changed_at), changed_rows_json(hub_->shown, board.now));
            if (change.size() < whole->size()) step = std::make_shared<const std::string>(std::move(change));
        }
        hub_->events.add(std::move(whole), std::move(step));
        hub_->shown_readable = board.readable;
        if (board.readable) hub_->shown = board.now;
        // The streams first: each write starts at once, the rest is made
        // while the kernel sends.
        each_stream([](event_stream& s) { s.offer(); });
        hub_->page = make_resource(200, "text/html; charset=utf-8", "no-store",
                                   board_page(board, call_link(hub_->options.call_url) +
                                                         (history_ ? history_section() : std::string())),
                                   false);
        // Cached by a browser, but asked for again each time: the tag
        // answers whether it changed.
        hub_->api = board.readable
                        ? make_resource(200, "application/json; charset=utf-8", "no-cache", board.json + "\n", true)
                        : make_resource(503, "application/json; charset=utf-8", "no-store",
                                        nlohmann::json{{"error", board.problem}}.dump() + "\n", false);
        if (history_) {
            const auto before = history_->version();
            history_->seen(board.now, board.readable, now_millis());
            if (history_->version() != before) history_changed();
        }
    }

    // The history changed by itself (a caller erased, a new quarter hour)
    // or with the board: the streams get it after the board.
    void history_changed() {
        auto board = reader_.now();
        hub_->events.add(std::make_shared<const std::string>(board_event(*board) + history_->event()),
                         std::make_shared<const std::string>(history_->event()));
        each_stream([](event_stream& s) { s.offer(); });
    }

    // Over a copy of the set: a stream that fails while being written to
    // leaves it.
    template <typename action>
    void each_stream(action act) {
        std::vector<std::weak_ptr<event_stream>> open;
        for (event_stream* s : hub_->streams) open.push_back(s->weak_from_this());
        for (auto& weak : open)
            if (auto s = weak.lock()) act(*s);
    }

    // At the limit of connections: the one that has waited longest for a
    // request head is closed. False when every connection is busy.
    bool make_room(const std::string& newcomer) {
        connection* longest = nullptr;
        for (connection* c : hub_->connections)
            if (c->waiting() && (longest == nullptr || c->waiting_since() < longest->waiting_since())) longest = c;
        if (longest == nullptr) {
            hub_->refuse("out of connections (the descriptor limit)", newcomer);
            return false;
        }
        hub_->refuse("an idle connection was closed to make room (the descriptor limit)", longest->client());
        longest->close();
        return true;
    }

    void accept() {
        acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
            if (hub_->stopping) return;
            if (ec) {
                // Out of descriptors, or the client gave up: wait a moment
                // rather than spin, then go on accepting.
                if (ec == asio::error::operation_aborted) return;
                retry_.emplace(io_);
                retry_->expires_after(std::chrono::milliseconds(100));
                retry_->async_wait([this](const error_code& e) {
                    if (!e && !hub_->stopping) accept();
                });
                return;
            }
            if (hub_->connections.size() + hub_->streams.size() >= hub_->max_connections) {
                error_code ignored;
                auto peer = socket.remote_endpoint(ignored);
                if (!make_room(peer.address().to_string())) {
                    socket.close(ignored);
                    accept();
                    return;
                }
            }
            std::make_shared<connection>(hub_, std::move(socket))->start();
            accept();
        });
    }

    void schedule_keep_alive() {
        keep_alive_.expires_after(keep_alive_interval);
        keep_alive_.async_wait([this](const error_code& ec) {
            if (ec || hub_->stopping) return;
            each_stream([](event_stream& s) { s.keep_alive(); });
            schedule_keep_alive();
        });
    }

    // Once a second: streams whose clients take nothing, and the refusals
    // not yet logged.
    void schedule_sweep() {
        sweep_.expires_after(std::chrono::seconds(1));
        sweep_.async_wait([this](const error_code& ec) {
            if (ec || hub_->stopping) return;
            const auto now = steady::now();
            each_stream([now](event_stream& s) { s.check_taken(now); });
            hub_->tell_refusals();
            schedule_sweep();
        });
    }

    // Ends everything that keeps the io_context running: it then returns.
    void stop() {
        hub_->stopping = true;
        error_code ignored;
        acceptor_.close(ignored);
        keep_alive_.cancel();
        sweep_.cancel();
        if (retry_) retry_->cancel();
        signals_.cancel(ignored);
        std::vector<connection*> connections(hub_->connections.begin(), hub_->connections.end());
        for (connection* c : connections) c->close();
        std::vector<event_stream*> streams(hub_->streams.begin(), hub_->streams.end());
        for (event_stream* s : streams) s->close();
        reader_ended_ = reader_.stop();
        if (history_) history_->stop(now_millis());
        hub_->log.close();
    }

    asio::io_context& io_;
    std::shared_ptr<hub> hub_;
    board_reader reader_;
    bool reader_ended_ = true;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer keep_alive_;
    asio::steady_timer sweep_;
    std::optional<asio::steady_timer> retry_;
    std::optional<history_keeper> history_;
};

}  // namespace

int serve(const board::system& where, const server_options& options, const std::string& program_name) {
    asio::io_context io(1);
    server s(io, where, options);
    if (!s.start(program_name)) return 1;
    io.run();
    if (!s.reader_ended()) {
        // Its reading thread is held in the file system: the process ends
        // without waiting for it.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace web
