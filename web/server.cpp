// SPDX-License-Identifier: MIT
// The HTTP side of quendrix-web, on Boost.Beast over Asio: one thread, one
// io_context, every connection asynchronous. This file holds the server:
// the listening socket, the board's changes made into what is served, the
// limits of connections, the timers and the end on a signal. The
// connections (connection.h) and event streams (event_stream.h) are beside
// it, as are the board's reading and the page.
//
// Connections and streams together are held below the descriptors the
// process may open, less a reserve: at the limit the connection that has
// waited longest for a request head makes room, so that /healthz and the
// page still answer when silent connections pile up.
#include "web/server.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "web/board_reader.h"
#include "web/connection.h"
#include "web/event_stream.h"
#include "web/history.h"
#include "web/history_worker.h"
#include "web/hub.h"
#include "web/page.h"

namespace web {

namespace {

// An idle event stream gets a comment this often, so that proxies and the
// server itself notice a client that has gone.
constexpr auto keep_alive_interval = std::chrono::seconds(20);

class server {
public:
    server(asio::io_context& io, const board::system& where, const server_options& options)
        : io_(io),
          hub_(std::make_shared<hub>()),
          reader_(io, where, options.read_deadline,
                  [this](std::shared_ptr<const board_view> view) { board_changed(view); }),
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
        if (!reader_.start(error, hub_->options.first_read_by)) {
            hub_->log_line(error);
            return false;
        }
        board_changed(reader_.now());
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

    void board_changed(const std::shared_ptr<const board_view>& view) {
        const board_view& board = *view;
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
        auto whole = std::make_shared<const std::string>(board_event(board) + (history_ ? *history_->event() : ""));
        shared_text step = whole;
        shared_text fields_step = whole;
        if (board.readable && hub_->shown_readable && hub_->events.version() > 0) {
            const long long id = event_id(board.changed_at);
            auto change = change_event(id, changed_rows_json(hub_->shown, board.now));
            if (change.size() < whole->size()) step = std::make_shared<const std::string>(std::move(change));
            auto fields = fields_event(id, changed_fields_json(hub_->shown, board.now));
            if (fields.size() < whole->size()) fields_step = std::make_shared<const std::string>(std::move(fields));
        }
        hub_->events.add(std::move(whole), std::move(step), std::move(fields_step));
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
        if (history_) history_->seen(view, now_millis());
    }

    // The history changed by itself (a caller erased, a new quarter hour)
    // or with the board: the streams get it after the board.
    void history_changed() {
        auto board = reader_.now();
        hub_->events.add(std::make_shared<const std::string>(board_event(*board) + *history_->event()),
                         history_->event());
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
            // Streams are held below the same limit: the oldest of the
            // busiest address makes room.
            if (event_stream* oldest = oldest_of_busiest(*hub_)) {
                hub_->refuse("the oldest event stream of the busiest address was closed to make room (the descriptor limit)",
                             oldest->address());
                oldest->close();
                return true;
            }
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
            const auto age = hub_->options.max_stream_age;
            each_stream([now, age](event_stream& s) {
                if (now - s.opened() >= age) s.end_for_age();
                else s.check_taken(now);
            });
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
    std::optional<history_worker> history_;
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
