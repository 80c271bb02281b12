// SPDX-License-Identifier: MIT
#include "door_host/web_line.h"

#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "door_host/web_page.h"
#include "door_host/web_rules.h"
#include "web/forwarded.h"

namespace door_host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

// Answers HTTP requests for the page's files and turns an upgrade at /line into a WebSocket joined
// to a forked call process, with one event loop driving it all. A session lives as long as a
// pending handler holds it: it loops over read_request and send, or moves on through open_line to
// start_call. From there read_browser and read_call carry bytes across a socket pair while tick
// watches for silence. Whichever side ends first goes through close_pair, and reap then collects
// the process. The state's sets of sessions and descriptors let begin_stop reach each session and
// let a new call process close what it inherited.
constexpr std::size_t head_limit = 8192;
// How often reap asks whether a call's process has ended.
constexpr auto reap_period = std::chrono::milliseconds(50);
constexpr char plain_text[] = "text/plain; charset=utf-8";

// The view points into the request's own storage, so it must not outlive the request. A field that
// is absent and one that is empty look the same.
template <class Name>
std::string_view field_of(const http::request<http::empty_body>& request, Name name) {
    auto found = request.find(name);
    if (found == request.end()) return {};
    return {found->value().data(), found->value().size()};
}

// Without a '?' find gives npos, and substr then takes the whole target; "/line?x=1" gives
// "/line".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

class session;

// Shared by the acceptor and the sessions. There are no locks: while the loop runs, changes are
// made in its handlers, which is why stop() posts its work instead of doing it directly.
struct web_line_server::state {
    void complain(const std::string& text) const {
        if (calls.say) calls.say(text);
        else std::fprintf(stderr, "quendrix-host: %s\n", text.c_str());
    }

    web_line_options options;
    web_calls calls;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io};
    bool stopping = false;
    // Plain pointers that own nothing: a session enters itself when built and leaves in its
    // destructor, while its pending handlers keep it alive.
    std::unordered_set<session*> sessions;
    // Descriptors of this process that a call's process closes first.
    std::unordered_set<int> descriptors;
    // Used for two waits: the pause before accept is tried again and, once stopping, the time left
    // before call processes are killed. Replacing the timer cancels a wait still pending on the
    // old one.
    std::optional<asio::steady_timer> last_wait;

    void accept();
    void begin_stop();
};

// One HTTP connection: the page's files, then perhaps a line.
class session : public std::enable_shared_from_this<session> {
public:
    session(web_line_server::state* s, tcp::socket socket)
        : state_(s), http_(std::move(socket)), ticker_(state_->io), reaper_(state_->io) {
        // The peer may already have gone, and then its address cannot be read. Such a connection
        // is named "-" with port 0 and is not treated as a trusted proxy.
        error_code ec;
        auto peer = http_.socket().remote_endpoint(ec);
        peer_ = ec ? std::string("-") : peer.address().to_string();
        peer_port_ = ec ? 0 : peer.port();
        peer_trusted_ = !ec && web::trusted_proxy(peer.address(), state_->options.trusted_proxies);
        state_->sessions.insert(this);
        state_->descriptors.insert(http_.socket().native_handle());
    }
    ~session() {
        state_->sessions.erase(this);
        forget_socket();
        // The last session to leave cancels the kill timer, so that run() returns at once instead
        // of sitting out stop_wait.
        if (state_->stopping && state_->sessions.empty() && state_->last_wait) state_->last_wait->cancel();
    }

    void start() { read_request(); }

    // The host stops: a line closes, a page's connection ends.
    void stop() {
        // A line without an open call is still in its handshake, being refused or already closing,
        // so its socket is simply closed. Pending operations then fail, and their handlers let go
        // of the session.
        if (line_) {
            if (call_open_) end_call("going away");
            else close_tcp();
            return;
        }
        close_tcp();
    }

    pid_t child() const { return child_; }

private:
    web_line_server::state* state_;  // outlives every session: run() returns only once they are gone
    beast::tcp_stream http_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    // Owns the bytes of the write in progress; asio keeps only a pointer to them, so this must not
    // change until that write's handler has run.
    std::string answer_;
    std::string peer_;
    unsigned short peer_port_ = 0;
    bool peer_trusted_ = false;
    std::string caller_;  // the caller's address, as the proxy names it
    std::string caller_port_;
    // Takes the socket over from http_ in open_line. Once this is set, http_ is a moved-from
    // object, so code that needs the socket must look here first.
    std::optional<websocket::stream<beast::tcp_stream>> line_;
    std::optional<asio::posix::stream_descriptor> pair_;
    asio::steady_timer ticker_;
    asio::steady_timer reaper_;
    beast::flat_buffer from_browser_;
    std::array<char, 4096> from_call_{};
    // Above zero only while there is a process to collect; reap sets it back to -1 so that a
    // process number the system has reused is never signalled.
    pid_t child_ = -1;
    // True from start_call until close_pair. Both ends of a call can fail at about the same time,
    // and this flag lets only the first of them do the closing work.
    bool call_open_ = false;
    bool socket_forgotten_ = false;
    steady::time_point last_heard_{};
    steady::time_point last_ping_{};
    // Pings sent since the browser was last heard.
    int unanswered_ = 0;

    int tcp_descriptor() { return line_ ? line_->next_layer().socket().native_handle() : http_.socket().native_handle(); }

    // Runs its erase once only. After the socket is closed the system may give the same number to
    // another connection, and a second erase would take that one's entry out of the set.
    void forget_socket() {
        if (socket_forgotten_) return;
        socket_forgotten_ = true;
        state_->descriptors.erase(line_ ? tcp_descriptor() : http_.socket().native_handle());
    }

    void close_tcp() {
        error_code ignored;
        auto& socket = line_ ? line_->next_layer().socket() : http_.socket();
        // Must come before the close, since a closed socket no longer gives its descriptor number.
        forget_socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // ---- the page's files -------------------------------------------------

    void read_request() {
        // A parser reads one message only, so each request on a kept connection gets a new one.
        // buffer_ stays, as it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(head_limit);
        // A request that carries a body fails in the parser and is answered with 400.
        parser_->body_limit(0);
        // One deadline for the whole head, however slowly its bytes arrive; it also bounds how
        // long a kept connection may sit idle.
        http_.expires_after(state_->options.head_timeout);
        http::async_read(http_, buffer_, *parser_,
                         [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_request(ec); });
    }

    void on_request(const error_code& ec) {
        if (ec) {
            // Parser errors share one category, so comparing categories picks out malformed
            // requests, which get an answer. A timeout or network error belongs to another
            // category, and the two excluded errors mean that the client closed. With no new
            // handler started, returning drops the last hold on the session.
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
                answer(400, "bad request\n", false);
            return;  // the head timeout, the client's end: the connection closes
        }
        auto& request = parser_->get();
        std::string_view target(request.target().data(), request.target().size());
        std::string_view path = path_of(target);
        if (websocket::is_upgrade(request)) {
            if (path != "/line") {
                answer(404, "no such line\n", false);
                return;
            }
            // release() moves the request out of the parser, so `request`, `target` and `path`
            // must not be used after it.
            open_line(parser_->release());
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            answer(405, "only GET and HEAD\n", request.keep_alive(), "Allow: GET, HEAD\r\n");
            return;
        }
        const web::resource* file = page_file(path);
        if (file == nullptr) {
            answer(404, "not found\n", request.keep_alive());
            return;
        }
        bool gzip = file->gzip && web::accepts_gzip(field_of(request, http::field::accept_encoding));
        // The tag compared below belongs to the form chosen here, so the gzip and plain forms are
        // each checked against their own.
        const web::representation& form = gzip ? *file->gzip : file->plain;
        bool keep = request.keep_alive();
        std::string head;
        bool not_modified = web::etag_matches(field_of(request, http::field::if_none_match), form.etag);
        if (not_modified) head = "HTTP/1.1 304 Not Modified\r\n" + form.not_modified_fields;
        else head = "HTTP/1.1 200 OK\r\n" + form.fields;
        head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        // HEAD and 304 answers end with their fields. On a kept connection the client would take a
        // body sent here for the start of the next answer.
        if (!not_modified && request.method() == http::verb::get) head += *form.body;
        send(std::move(head), keep);
    }

    // `more` goes in among the header fields as it stands, so each field in it must end with CRLF.
    // The body is copied into the string sent, so the resource may go when this returns.
    void answer(unsigned status, std::string_view text, bool keep, std::string_view more = {}) {
        auto made = web::make_resource(status, plain_text, "no-store", std::string(text), false);
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n" +
                           made.plain.fields + std::string(more) +
                           (keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n") + *made.plain.body;
        send(std::move(head), keep);
    }

    // Starts the next read once the write is done, which is what keeps a connection going. While
    // the host is stopping the connection closes even if the client asked to keep it.
    void send(std::string whole, bool keep) {
        answer_ = std::move(whole);
        http_.expires_after(state_->options.head_timeout);
        asio::async_write(http_, asio::buffer(answer_), [self = shared_from_this(), keep](const error_code& ec, std::size_t) {
            if (ec || !keep || self->state_->stopping) {
                self->close_tcp();
                return;
            }
            self->read_request();
        });
    }

    // ---- the line ---------------------------------------------------------

    void open_line(http::request<http::empty_body> request) {
        caller_ = web::forwarded_client(peer_, peer_trusted_, field_of(request, "X-Forwarded-For"));
        // A proxy names the address only: the port is not known.
        caller_port_ = caller_ == peer_ ? std::to_string(peer_port_) : "0";
        std::string_view origin = field_of(request, http::field::origin);
        // Browsers let a page open a WebSocket to another site, so the page's origin is checked
        // here, before the handshake is accepted and a process is started. The origin is cut to
        // 200 characters for the log.
        if (!origin_allowed(origin, field_of(request, http::field::host), state_->options.origins)) {
            state_->complain("refused a web line from " + caller_ + ": its page (" +
                     (origin.empty() ? std::string("no Origin") : std::string(origin.substr(0, 200))) +
                     ") is not the board's");
            answer(403, "this page may not open a line to the board\n", false);
            return;
        }
        // The WebSocket stream keeps its own time limits; the deadline left from reading the head
        // would otherwise still cut the line off.
        http_.expires_never();
        line_.emplace(std::move(http_));
        line_->read_message_max(largest_web_frame);
        websocket::stream_base::timeout limits{};
        // Beast applies this limit to the closing handshake too, so a browser that never answers a
        // close frame cannot hold the session open.
        limits.handshake_timeout = state_->options.head_timeout;
        // Silence is judged by tick alone, with the intervals and ping count from the options.
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        line_->set_option(limits);
        // A text frame must be valid UTF-8, but a call's output is cut wherever a read ends,
        // perhaps in the middle of a character.
        line_->binary(true);
        // Pings, pongs and close frames count as signs of life. The callback takes a plain `this`
        // because line_ belongs to the session: a shared pointer kept in it would stop the session
        // from ever being freed.
        line_->control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
        line_->async_accept(request, [self = shared_from_this()](const error_code& ec) {
            if (ec) {
                self->close_tcp();
                return;
            }
            self->start_call();
        });
    }

    // No call can be started: one line for the caller, and the end.
    void refuse(const std::string& why) {
        answer_ = "\r\n" + why + "\r\n";
        // The close waits for the write to finish, so that the reason reaches the caller's screen
        // ahead of the close frame.
        line_->async_write(asio::buffer(answer_), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) {
                self->close_tcp();
                return;
            }
            self->line_->async_close(websocket::close_reason(websocket::close_code::try_again_later, "no call can be started"),
                                     [self](const error_code&) { self->close_tcp(); });
        });
    }

    void start_call() {
        int ends[2];
        // Both ends start as close-on-exec. The child clears the flag on its own end, so that
        // programs it executes can inherit the caller's line.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            state_->complain(std::string("cannot open a line for a web caller: ") + std::strerror(errno));
            refuse("Sorry, this board cannot take calls just now: please try again later.");
            return;
        }
        pid_t pid = ::fork();
        if (pid < 0) {
            state_->complain(std::string("cannot start a call for a web caller: ") + std::strerror(errno));
            ::close(ends[0]);
            ::close(ends[1]);
            refuse("Sorry, this board cannot take calls just now: please try again later.");
            return;
        }
        // Close-on-exec does nothing at a fork, so the inherited descriptors are closed by hand. A
        // copy of the listening socket, for one, would keep the port taken after the web line has
        // ended.
        if (pid == 0) {
            // The call's process: nothing of the web server's stays open in it.
            for (int fd : state_->descriptors)
                if (fd != ends[1]) ::close(fd);
            ::close(ends[0]);
            ::fcntl(ends[1], F_SETFD, 0);
            ::signal(SIGPIPE, SIG_DFL);
            // The child must not return into the event loop it copied from its parent. It leaves
            // by _exit, which runs no destructors or exit handlers, with the status cut to the
            // eight bits a parent can read.
            int status = state_->calls.serve(ends[1], caller_ + ":" + caller_port_);
            ::_exit(status & 0xFF);
        }
        ::close(ends[1]);
        // Only the child holds ends[1] from here on. Were it still open in this process, read_call
        // would not see the end of the line when the child exits.
        child_ = pid;
        call_open_ = true;
        state_->descriptors.insert(ends[0]);
        pair_.emplace(state_->io, ends[0]);
        // Counts the start of the call as a sign of life, so the first ping is due a full
        // ping_idle later. The three loops started below then renew themselves.
        last_heard_ = steady::now();
        read_browser();
        read_call();
        tick();
    }

    void heard() {
        last_heard_ = steady::now();
        unanswered_ = 0;
    }

    // Reads the next message only after the last one has been written to the call, so a slow call
    // holds the browser back and at most one message is kept here.
    void read_browser() {
        from_browser_.consume(from_browser_.size());
        line_->async_read(from_browser_, [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) {
                // The tab closed (a close frame), the network went, or a
                // frame broke the rules (Beast has sent its close frame).
                self->end_call(ec == websocket::error::closed ? nullptr : "line lost");
                return;
            }
            self->heard();
            // The call may have ended while this read was pending, and its end of the pair is then
            // closed.
            if (!self->call_open_) return;
            asio::async_write(*self->pair_, self->from_browser_.data(),
                              [self](const error_code& wec, std::size_t) {
                                  if (wec) return;  // the call has ended: read_call sees it
                                  self->read_browser();
                              });
        });
    }

    // Reads again only once the browser's write is done. This keeps from_call_ unchanged during
    // the write and keeps to Beast's rule of one write at a time; a slow browser leaves the output
    // waiting in the socket pair.
    void read_call() {
        pair_->async_read_some(asio::buffer(from_call_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            // Covers the call's process closing its end and also the cancelled read after
            // close_pair; in the second case call_ended finds the call closed and does nothing.
            if (ec) {
                self->call_ended();
                return;
            }
            self->line_->async_write(asio::buffer(self->from_call_.data(), n),
                                     [self](const error_code& wec, std::size_t) {
                                         if (wec) {
                                             self->end_call("line lost");
                                             return;
                                         }
                                         self->read_call();
                                     });
        });
    }

    // The caller's process ended the call (goodbye, idle, refused late):
    // the browser is told with a normal close.
    void call_ended() {
        if (!call_open_) return;
        close_pair();
        error_code ignored;
        ticker_.cancel();
        line_->async_close(websocket::close_reason(websocket::close_code::normal, "the call has ended"),
                           [self = shared_from_this()](const error_code&) { self->close_tcp(); });
        reap();
    }

    // The browser went (or the host stops): the call's line ends, so that
    // its process logs the caller off as on any hang-up.
    void end_call(const char* why) {
        // The call's side is already closed, so only the connection is left to end.
        if (!call_open_) {
            close_tcp();
            return;
        }
        close_pair();
        ticker_.cancel();
        // Only "going away" sends a close frame; with a null reason or "line lost" the browser's
        // side has failed or closed already, and the connection is dropped.
        if (why != nullptr && std::string_view(why) == "going away" && line_->is_open())
            line_->async_close(websocket::close_reason(websocket::close_code::going_away, "the board is closing"),
                               [self = shared_from_this()](const error_code&) { self->close_tcp(); });
        else
            close_tcp();
        reap();
    }

    void close_pair() {
        call_open_ = false;
        if (!pair_) return;
        // Erased while the number is still known and still ours. The shutdown that follows ends
        // the line for each process holding a copy of it, which a close alone would not do.
        state_->descriptors.erase(pair_->native_handle());
        ::shutdown(pair_->native_handle(), SHUT_RDWR);
        error_code ignored;
        pair_->close(ignored);
    }

    // The keepalive: a ping after ping_idle of silence, another every
    // ping_interval; ping_count unanswered ones end the call.
    void tick() {
        const auto& o = state_->options;
        auto now = steady::now();
        steady::time_point next;
        // With an idle time of 60 seconds, an interval of 10 and a count of 3, a browser last
        // heard at 0 is pinged at 60, 70 and 80 and given up at 90. If it answers at 65 the count
        // returns to 0, and the check at 70 sets the next one for 125.
        if (unanswered_ == 0 && now - last_heard_ < o.ping_idle) {
            next = last_heard_ + o.ping_idle;
        } else if (unanswered_ > 0 && now - last_ping_ < o.ping_interval) {
            next = last_ping_ + o.ping_interval;
        } else if (unanswered_ >= o.ping_count) {
            state_->complain("web caller " + caller_ + " answered no ping: the line is taken for gone");
            end_call("line lost");
            return;
        } else {
            ++unanswered_;
            last_ping_ = now;
            line_->async_ping({}, [](const error_code&) {});
            next = now + o.ping_interval;
        }
        ticker_.expires_at(next);
        ticker_.async_wait([self = shared_from_this()](const error_code& ec) {
            // Cancelling a timer does not recall a handler already queued, so the flag is tested
            // as well.
            if (!ec && self->call_open_) self->tick();
        });
    }

    // Waits for the call's process to end (it logs its caller off first).
    void reap() {
        if (child_ <= 0) return;
        int status = 0;
        // WNOHANG, because a waiting call would halt the one thread that serves the other callers.
        // ECHILD means there is nothing left to collect, which ends the polling too.
        pid_t done = ::waitpid(child_, &status, WNOHANG);
        if (done == child_ || (done < 0 && errno == ECHILD)) {
            child_ = -1;
            return;
        }
        reaper_.expires_after(reap_period);
        // The pending wait holds the session, which therefore stays in the state's set until its
        // process is collected, where begin_stop's kill can still find it.
        reaper_.async_wait([self = shared_from_this()](const error_code&) { self->reap(); });
    }
};

void web_line_server::state::accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
        if (stopping) return;
        if (ec) {
            // Out of descriptors, for one: try again a little later.
            last_wait.emplace(io, std::chrono::milliseconds(100));
            last_wait->async_wait([this](const error_code& wec) {
                if (!wec && !stopping) accept();
            });
            return;
        }
        std::make_shared<session>(this, std::move(socket))->start();
        // One accept is pending at a time, and each one that succeeds starts the next.
        accept();
    });
}

void web_line_server::state::begin_stop() {
    if (stopping) return;
    stopping = true;
    error_code ignored;
    descriptors.erase(acceptor.native_handle());
    acceptor.close(ignored);
    // A pending signal wait counts as work and would keep run() from returning. The same goes for
    // a retry timer, cancelled next.
    signals.cancel(ignored);
    if (last_wait) last_wait->cancel();
    // The loop walks a copy, so it does not depend on the set staying unchanged while sessions
    // stop.
    std::vector<session*> all(sessions.begin(), sessions.end());
    for (session* s : all) s->stop();
    // The calls' processes end once their lines do; those that do not
    // within stop_wait are killed.
    if (sessions.empty()) return;
    // An error in this wait means that the last session cancelled it, and nothing is killed. After
    // a kill, the reap loops collect the processes and the sessions then go.
    last_wait.emplace(io, options.stop_wait);
    last_wait->async_wait([this](const error_code& ec) {
        if (ec) return;
        for (session* s : sessions)
            if (s->child() > 0) ::kill(s->child(), SIGKILL);
    });
}

web_line_server::web_line_server(web_line_options options, web_calls calls) : state_(std::make_shared<state>()) {
    state_->options = std::move(options);
    state_->calls = std::move(calls);
    error_code ec;
    auto address = asio::ip::make_address(state_->options.host, ec);
    if (ec) throw std::runtime_error("--websocket: " + state_->options.host + " is not an IP address");
    // Expects digits up to 65535, as web_line_settings checks: stoul throws on other text, and the
    // cast below would turn 65616 into 80.
    unsigned long port = std::stoul(state_->options.port);
    tcp::endpoint where(address, static_cast<unsigned short>(port));
    auto& acceptor = state_->acceptor;
    acceptor.open(where.protocol(), ec);
    // Lets the host listen again soon after a restart, while old connections still linger in
    // TIME_WAIT. Each step runs only if the one before succeeded, so the message names the first
    // failure.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + state_->options.host + ":" + state_->options.port + ": " +
                                 ec.message());
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    state_->descriptors.insert(acceptor.native_handle());
}

web_line_server::~web_line_server() = default;

// Asks the socket itself, so a setting of port 0 gives the port the system chose. Once the
// acceptor is closed the result is 0.
unsigned short web_line_server::port() const {
    error_code ec;
    return state_->acceptor.local_endpoint(ec).port();
}

// The pending accept keeps the loop running; after begin_stop it returns when the last session's
// handlers are done.
void web_line_server::run() {
    state_->accept();
    state_->io.run();
}

void web_line_server::stop() {
    // Only queues the stop, so it may be called from another thread. The handler holds a plain
    // pointer, so the state must live until it has run.
    asio::post(state_->io, [s = state_.get()] { s->begin_stop(); });
}

void web_line_server::stop_on_signals() {
    auto& signals = state_->signals;
    signals.add(SIGTERM);
    signals.add(SIGINT);
    signals.add(SIGHUP);
    // Waits once: the first signal begins the stop. The signals stay registered, so a further one
    // does not end the process while calls are being logged off.
    signals.async_wait([s = state_.get()](const error_code& ec, int) {
        if (!ec) s->begin_stop();
    });
}

}  // namespace door_host
