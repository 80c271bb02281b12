// The HTTP side of quendrix-web, on Boost.Beast over Asio: one thread, one
// io_context, every connection asynchronous. This file holds that one
// concern, the connections (requests, event streams, the listening socket
// and the end on a signal); the board's watch and the page are beside it.
//
// A connection reads one request head at a time, bounded in size (431
// beyond) and in time (closed when no complete head came within the head
// timeout), answers it and reads the next. A request for /events turns its
// connection into an event stream: the socket is taken out of the HTTP
// stream and gets the board's event at once and at every change after.
// A stream gets the whole board when it opens and after that only the rows
// that change; one that is still writing when the board changes gets what
// it missed once its write is done (the changes in order, or the whole
// board where that is shorter), so a slow reader holds no queue of its own,
// and one that takes nothing for a while is closed.
//
// The page, its script and style and /api/nodes are made once for each
// state of the board and shared by every answer: no body is copied for a
// request. /api/nodes carries an entity tag (If-None-Match gets 304) and is
// sent gzipped to a client that asks, from a form made once per change.
#include "web/server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "web/board_events.h"
#include "web/board_watch.h"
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
// A response or an event that the client does not take within this is
// given up, and its connection closed.
constexpr auto write_timeout = std::chrono::seconds(30);
// An idle event stream gets a comment this often, so that proxies and the
// server itself notice a client that has gone.
constexpr auto keep_alive_interval = std::chrono::seconds(20);
// What is read and dropped after a last answer, at most.
constexpr std::size_t max_drained = 1024 * 1024;

class connection;
class event_stream;

// What every connection shares: the settings, the board in the forms it is
// served in, and the open connections (so that a signal can close them).
struct hub {
    server_options options;
    std::unordered_set<connection*> connections;
    std::unordered_set<event_stream*> streams;
    std::size_t streams_opening = 0;  // heads being written, counted against the limit
    event_history events;
    board::snapshot shown;     // the board as the last event has it
    bool shown_readable = false;
    resource page;
    resource script;
    resource style;
    resource api;
    history_keeper* history = nullptr;  // null: no history kept
    bool stopping = false;
};

void safety_headers(http::fields& fields) {
    fields.set("Content-Security-Policy", content_security_policy);
    fields.set("X-Content-Type-Options", "nosniff");
    fields.set("Referrer-Policy", "no-referrer");
}

// ---- event streams ---------------------------------------------------------------

class event_stream : public std::enable_shared_from_this<event_stream> {
public:
    event_stream(std::shared_ptr<hub> h, tcp::socket socket)
        : hub_(std::move(h)), socket_(std::move(socket)), deadline_(socket_.get_executor()) {
        hub_->streams.insert(this);
        error_code ignored;
        socket_.non_blocking(true, ignored);  // write() tries a send that must not block
    }
    ~event_stream() { hub_->streams.erase(this); }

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

    void close() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        deadline_.cancel();
        hub_->streams.erase(this);
    }

private:
    // Writes the texts in `sending_`, which stay there (and alive) until
    // the write is done.
    void write() {
        buffers_.clear();
        for (const auto& text : sending_) buffers_.push_back(asio::buffer(*text));
        // Most events go into the socket at once: one send, and nothing to
        // wait for. What does not fit is written asynchronously.
        error_code failed;
        std::size_t sent = socket_.write_some(buffers_, failed);
        if (failed && failed != asio::error::would_block && failed != asio::error::try_again) {
            close();
            return;
        }
        if (!failed && sent == asio::buffer_size(buffers_)) {
            sending_.clear();
            return;
        }
        std::size_t keep_from = 0;
        while (keep_from < buffers_.size() && sent >= buffers_[keep_from].size()) sent -= buffers_[keep_from++].size();
        buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(keep_from));
        if (!buffers_.empty()) buffers_.front() += sent;
        writing_ = true;
        deadline_.expires_after(write_timeout);
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->close();
        });
        asio::async_write(socket_, buffers_,
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                              self->writing_ = false;
                              self->sending_.clear();
                              self->deadline_.cancel();
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->offer();
                          });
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

    std::shared_ptr<hub> hub_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    std::uint64_t shown_ = 0;  // the board's state this stream has been sent
    std::vector<shared_text> sending_;
    std::vector<asio::const_buffer> buffers_;
    bool writing_ = false;
    bool closed_ = false;
    char sink_[512];
};

// ---- HTTP connections ------------------------------------------------------------

class connection : public std::enable_shared_from_this<connection> {
public:
    connection(std::shared_ptr<hub> h, tcp::socket socket)
        : hub_(std::move(h)), stream_(std::move(socket)), buffer_(2 * head_limit), file_deadline_(stream_.get_executor()) {
        hub_->connections.insert(this);
        // Raw sends (sendfile) must never block the one thread.
        error_code ignored;
        stream_.socket().non_blocking(true, ignored);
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

private:
    void read_head() {
        parser_.emplace();
        parser_->header_limit(head_limit);
        stream_.expires_after(hub_->options.head_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(const error_code& ec) {
        if (closed_) return;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            answer(http::status::request_header_fields_too_large, "text/plain; charset=utf-8",
                   "request head too large\n", false);
            return;
        }
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            answer(http::status::bad_request, "text/plain; charset=utf-8", "bad request\n", false);
            return;
        }
        if (ec) {  // the head timeout, the client's end, a reset
            close();
            return;
        }
        const auto& request = parser_->get();
        head_only_ = request.method() == http::verb::head;
        version_ = request.version();
        if (request.method() != http::verb::get && !head_only_) {
            answer(http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n", false,
                   [](http::fields& f) { f.set(http::field::allow, "GET, HEAD"); });
            return;
        }
        // A GET or HEAD carries no body; one that says it does is refused
        // rather than read.
        if ((parser_->content_length() && *parser_->content_length() > 0) || parser_->chunked()) {
            answer(http::status::bad_request, "text/plain; charset=utf-8", "a request body is not taken here\n", false);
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
            answer(http::status::ok, "text/plain; charset=utf-8", "ok\n", keep);
        } else if (target == "/events") {
            open_stream();
        } else {
            answer(http::status::not_found, "text/plain; charset=utf-8", "not found\n", keep);
        }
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
        stream_.expires_after(write_timeout);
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
        unsigned status = not_modified ? 304 : res.status;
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
        if (with_body && chosen->file) {
            send_head_and_file(chosen->file, keep);
            return;
        }
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(*chosen->body)};
        if (!with_body) buffers[1] = asio::const_buffer();
        stream_.expires_after(write_timeout);
        asio::async_write(stream_, buffers, [self = shared_from_this(), body = chosen->body, keep](const error_code& ec, std::size_t) {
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
        stream_.expires_after(write_timeout);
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
                file_deadline_.expires_after(write_timeout);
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

    void open_stream() {
        if (head_only_) {
            answer(http::status::ok, "text/event-stream", "", false);
            return;
        }
        if (hub_->streams.size() + hub_->streams_opening >= hub_->options.max_streams) {
            answer(http::status::service_unavailable, "text/plain; charset=utf-8",
                   "too many open event streams; try again later\n", false,
                   [](http::fields& f) { f.set(http::field::retry_after, "10"); });
            return;
        }
        auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, version_);
        response->set(http::field::content_type, "text/event-stream");
        response->set(http::field::cache_control, "no-store");
        response->set("X-Accel-Buffering", "no");
        safety_headers(*response);
        response->keep_alive(false);  // the stream ends with the connection
        // Counted now, so that the limit holds while the head is written.
        ++hub_->streams_opening;
        stream_.expires_after(write_timeout);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
        http::async_write_header(
            stream_, *serializer, [self = shared_from_this(), response, serializer](const error_code& ec, std::size_t) {
                --self->hub_->streams_opening;
                if (ec || self->closed_) {
                    self->close();
                    return;
                }
                self->stream_.expires_never();
                self->closed_ = true;
                self->hub_->connections.erase(self.get());
                auto stream = std::make_shared<event_stream>(self->hub_, self->stream_.release_socket());
                stream->start();
            });
    }

    std::shared_ptr<hub> hub_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::string head_;  // the head of the answer being written
    asio::steady_timer file_deadline_;
    std::shared_ptr<const sealed_file> file_;  // the body being sent from its file
    std::size_t file_sent_ = 0;
    bool keep_after_file_ = false;
    bool head_only_ = false;
    unsigned version_ = 11;
    bool closed_ = false;
    std::size_t drained_ = 0;
    char drain_area_[4096];
};

// ---- the server ----------------------------------------------------------------------

class server {
public:
    server(asio::io_context& io, const board::system& where, const server_options& options)
        : io_(io),
          hub_(std::make_shared<hub>()),
          watch_(io, where, [this] { board_changed(); }),
          acceptor_(io),
          signals_(io, SIGTERM, SIGINT),
          keep_alive_(io) {
        hub_->options = options;
        hub_->script = make_resource(200, "text/javascript; charset=utf-8", "no-store", std::string(board_script), false);
        hub_->style = make_resource(200, "text/css; charset=utf-8", "no-store", std::string(board_style), false);
        if (!options.history_file.empty()) {
            history_.emplace(io, options.history_file, options.history_days, [this] { history_changed(); });
            hub_->history = &*history_;
        }
    }

    bool start(const std::string& name) {
        std::string error;
        if (history_ && !history_->start(error)) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            return false;
        }
        if (!watch_.start(error)) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            return false;
        }
        board_changed();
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
            std::fprintf(stderr, "%s: cannot listen on %s:%s: %s\n", name.c_str(), hub_->options.host.c_str(),
                         hub_->options.port.c_str(), ec ? ec.message().c_str() : "no such address");
            return false;
        }
        tcp::endpoint bound = acceptor_.local_endpoint();
        std::string host = bound.address().to_string();
        if (bound.address().is_v6()) host = "[" + host + "]";
        std::printf("%s: serving the board of %s on http://%s:%u/\n", name.c_str(), watch_.where().dir.c_str(),
                    host.c_str(), static_cast<unsigned>(bound.port()));
        std::fflush(stdout);
        accept();
        signals_.async_wait([this](const error_code& e, int) {
            if (!e) stop();
        });
        schedule_keep_alive();
        return true;
    }

private:
    // Makes everything the board is served as, once for this state of it.
    void board_changed() {
        const bool readable = watch_.readable();
        // A stream that opens gets the history as it stands with the board;
        // the history's own change follows the board's to every stream, so
        // that writing it delays no stream's board.
        auto whole = std::make_shared<const std::string>(board_event(watch_) + (history_ ? history_->event() : ""));
        shared_text step = whole;
        if (readable && hub_->shown_readable && hub_->events.version() > 0) {
            auto change = change_event(event_id(watch_.changed_at()), changed_rows_json(hub_->shown, watch_.now()));
            if (change.size() < whole->size()) step = std::make_shared<const std::string>(std::move(change));
        }
        hub_->events.add(std::move(whole), std::move(step));
        hub_->shown_readable = readable;
        if (readable) hub_->shown = watch_.now();
        // The streams first: each write starts at once, the rest is made
        // while the kernel sends.
        each_stream([](event_stream& s) { s.offer(); });
        hub_->page = make_resource(200, "text/html; charset=utf-8", "no-store",
                                   board_page(watch_, history_ ? history_section() : std::string()), false);
        // Cached by a browser, but asked for again each time: the tag
        // answers whether it changed.
        hub_->api = readable ? make_resource(200, "application/json; charset=utf-8", "no-cache", watch_.json() + "\n", true)
                             : make_resource(503, "application/json; charset=utf-8", "no-store",
                                             nlohmann::json{{"error", watch_.problem()}}.dump() + "\n", false);
        if (history_) {
            const auto before = history_->version();
            history_->seen(watch_.now(), readable, now_millis());
            if (history_->version() != before) history_changed();
        }
    }

    // The history changed by itself (a caller erased, a new quarter hour):
    // the streams get the board with it again.
    void history_changed() {
        hub_->events.add(std::make_shared<const std::string>(board_event(watch_) + history_->event()),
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

    // Ends everything that keeps the io_context running: it then returns.
    void stop() {
        hub_->stopping = true;
        error_code ignored;
        acceptor_.close(ignored);
        watch_.stop();
        if (history_) history_->stop(now_millis());
        keep_alive_.cancel();
        if (retry_) retry_->cancel();
        signals_.cancel(ignored);
        std::vector<connection*> connections(hub_->connections.begin(), hub_->connections.end());
        for (connection* c : connections) c->close();
        std::vector<event_stream*> streams(hub_->streams.begin(), hub_->streams.end());
        for (event_stream* s : streams) s->close();
    }

    asio::io_context& io_;
    std::shared_ptr<hub> hub_;
    board_watch watch_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer keep_alive_;
    std::optional<asio::steady_timer> retry_;
    std::optional<history_keeper> history_;
};

}  // namespace

int serve(const board::system& where, const server_options& options, const std::string& program_name) {
    asio::io_context io(1);
    server s(io, where, options);
    if (!s.start(program_name)) return 1;
    io.run();
    return 0;
}

}  // namespace web
