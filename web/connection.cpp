// SPDX-License-Identifier: MIT
#include "web/connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "web/event_stream.h"
#include "web/forwarded.h"
#include "web/history.h"
#include "web/history_worker.h"
#include "web/request_head.h"

namespace web {

namespace {

// What is read and dropped after a last answer, at most.
constexpr std::size_t max_drained = 1024 * 1024;
constexpr const char* plain_text = "text/plain; charset=utf-8";

}  // namespace

// Every path the server answers; any other gets 404.
const connection::route connection::routes[] = {
    {"/", &hub::page},
    {"/board.js", &hub::script},
    {"/board.css", &hub::style},
    {"/api/nodes", &hub::api},
    {"/api/calls", nullptr, &connection::answer_history},
    {"/api/usage", nullptr, &connection::answer_history},
    {"/healthz", nullptr, &connection::answer_health},
    {"/events", nullptr, &connection::open_stream},
};

connection::connection(std::shared_ptr<hub> h, tcp::socket socket)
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

connection::~connection() { hub_->connections.erase(this); }

void connection::close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    file_deadline_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    hub_->connections.erase(this);
}

bool connection::trusted(const asio::ip::address& address) const {
    return trusted_proxy(address, hub_->options.trusted_proxies);
}

// The client's address: the peer's, or what a trusted proxy in front says
// of the client (the last entry of X-Forwarded-For it set).
void connection::find_client(const http_request& request) {
    auto field = request.find("X-Forwarded-For");
    client_ = field == request.end() ? peer_
                                     : forwarded_client(peer_, peer_is_proxy_,
                                                        std::string_view(field->value().data(), field->value().size()));
}

void connection::read_head() {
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

void connection::on_head(const error_code& ec) {
    waiting_ = false;
    if (closed_ || head_refused(ec)) return;
    const auto& request = parser_->get();
    const bool keep = request.keep_alive();
    std::string_view target(request.target().data(), request.target().size());
    target = target.substr(0, target.find('?'));
    for (const route& r : routes) {
        if (r.path != target) continue;
        if (r.shared != nullptr) send((*hub_).*r.shared, request, keep);
        else (this->*r.answers)(request, keep);
        return;
    }
    answer(http::status::not_found, plain_text, "not found\n", keep);
}

// Answers (or closes) a head that is not read on: one that failed, is too
// large, is framed other than plainly, or is not a GET or HEAD without a
// body. Takes the fields of the access log line from a head that was read.
bool connection::head_refused(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        answer(http::status::request_header_fields_too_large, plain_text, "request head too large\n", false);
        return true;
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        answer(http::status::bad_request, plain_text, "bad request\n", false);
        return true;
    }
    if (ec) {  // the head timeout, the client's end, a reset
        close();
        return true;
    }
    const auto& request = parser_->get();
    head_only_ = request.method() == http::verb::head;
    version_ = request.version();
    find_client(request);
    request_line_ = std::string(request.method_string()) + " " + std::string(request.target()) + " HTTP/" +
                    std::to_string(version_ / 10) + "." + std::to_string(version_ % 10);
    if (auto f = request.find(http::field::referer); f != request.end()) referer_ = std::string(f->value());
    if (auto f = request.find(http::field::user_agent); f != request.end()) user_agent_ = std::string(f->value());

    // The framing first: a request whose end cannot be told is answered and
    // the connection closed, never read on.
    switch (framing_of(request)) {
        case framing::plain: break;
        case framing::body:
            answer(http::status::bad_request, plain_text, "a request body is not taken here\n", false);
            return true;
        case framing::unknown_coding:
            answer(http::status::not_implemented, plain_text, "transfer coding not implemented\n", false);
            return true;
        case framing::unreadable:
            answer(http::status::bad_request, plain_text, "bad request: the message framing cannot be read\n", false);
            return true;
    }
    const std::size_t hosts = request.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && version_ >= 11)) {
        answer(http::status::bad_request, plain_text, "bad request: one Host header is wanted\n", false);
        return true;
    }
    if (request.method() != http::verb::get && !head_only_) {
        answer(http::status::method_not_allowed, plain_text, "method not allowed\n", false,
               [](http::fields& f) { f.set(http::field::allow, "GET, HEAD"); });
        return true;
    }
    // A GET or HEAD carries no body; one that says it does is refused
    // rather than read.
    if ((parser_->content_length() && *parser_->content_length() > 0) || parser_->chunked()) {
        answer(http::status::bad_request, plain_text, "a request body is not taken here\n", false);
        return true;
    }
    return false;
}

void connection::answer_history(const http_request& request, bool keep) {
    std::string_view whole(request.target().data(), request.target().size());
    const std::size_t mark = whole.find('?');
    const std::string_view path = whole.substr(0, mark);
    const std::string_view query = mark == std::string_view::npos ? std::string_view() : whole.substr(mark + 1);
    constexpr const char* json = "application/json; charset=utf-8";
    if (hub_->history == nullptr) {
        std::string body;
        const int status = history_answer(nullptr, path, query, body);
        answer(static_cast<http::status>(status), json, std::move(body), keep);
        return;
    }
    hub_->history->ask(path, query, [self = shared_from_this(), keep](int status, shared_text body) {
        if (!self->closed_) self->answer(static_cast<http::status>(status), json, *body, keep);
    });
}

void connection::answer_health(const http_request&, bool keep) { answer(http::status::ok, plain_text, "ok\n", keep); }

// One line of the access log for the answer to the request just read.
void connection::log_access(unsigned status, std::size_t bytes) const {
    if (!hub_->log.is_open()) return;
    hub_->log.write(client_ + " - - " + log_time() + " \"" + log_text(request_line_) + "\" " + std::to_string(status) +
                    " " + std::to_string(bytes) + " \"" + log_text(referer_) + "\" \"" + log_text(user_agent_) + "\"");
}

template <typename extra_fields>
void connection::answer(http::status status, const char* type, std::string body, bool keep, extra_fields extra) {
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
void connection::send(const resource& res, const http_request& request, bool keep) {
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

// The head from memory, held back (MSG_MORE) so that the body follows it in
// the same segments; the body by sendfile from its sealed file.
void connection::send_head_and_file(std::shared_ptr<const sealed_file> file, bool keep) {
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

void connection::send_file() {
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

// After the last answer: no more is sent, and what the client still sends
// (the rest of a refused head or body) is read and dropped for a moment, so
// that closing with unread bytes does not reset the connection before the
// client has read the answer.
void connection::linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(1));
    drain();
}

void connection::drain() {
    stream_.async_read_some(asio::buffer(drain_area_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
        self->drained_ += n;
        if (ec || self->drained_ > max_drained) {
            self->close();
            return;
        }
        self->drain();
    });
}

void connection::busy(const std::string& why, const std::string& kind) {
    hub_->refuse(kind, client_);
    answer(http::status::service_unavailable, plain_text, why, false,
           [](http::fields& f) { f.set(http::field::retry_after, "10"); });
}

void connection::open_stream(const http_request& request, bool) {
    if (head_only_) {
        answer(http::status::ok, "text/event-stream", "", false);
        return;
    }
    std::string_view whole(request.target().data(), request.target().size());
    const std::size_t mark = whole.find('?');
    const stream_form form = stream_form_asked(mark == std::string_view::npos ? std::string_view() : whole.substr(mark + 1));
    key_ = limit_key(client_);
    auto mine = hub_->streams_of_address.find(key_);
    const std::size_t held = mine == hub_->streams_of_address.end() ? 0 : mine->second;
    if (held >= hub_->options.max_streams_per_address) {
        busy("too many open event streams from your address; try again later\n",
             "too many event streams from one address (--max-streams-per-address)");
        return;
    }
    if (hub_->streams.size() + hub_->streams_opening >= hub_->options.max_streams) {
        // The oldest stream of the address holding the most makes room for
        // a client holding fewer, so that no one client keeps every slot
        // for good (and two that want more than there is do not take
        // turns).
        event_stream* oldest = oldest_of_busiest(*hub_, held);
        if (oldest == nullptr) {
            busy("too many open event streams; try again later\n", "all event streams are taken (--max-streams)");
            return;
        }
        hub_->refuse("the oldest event stream of the busiest address was closed to make room (--max-streams)",
                     oldest->address());
        oldest->close();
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
    ++hub_->streams_of_address[key_];
    stream_.expires_after(hub_->options.write_timeout);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    http::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), response, serializer, form](const error_code& ec, std::size_t) {
            --self->hub_->streams_opening;
            if (ec || self->closed_) {
                self->hub_->stream_left(self->key_);
                self->close();
                return;
            }
            self->stream_.expires_never();
            self->closed_ = true;
            self->hub_->connections.erase(self.get());
            auto stream = std::make_shared<event_stream>(self->hub_, self->stream_.release_socket(), self->key_, form);
            stream->start();
        });
}

}  // namespace web
