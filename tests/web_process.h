// SPDX-License-Identifier: MIT
// quendrix-web as the real executable in tests: started on a free loopback
// port against a system directory, and an HTTP client of its own (Beast,
// blocking, every read bounded in time).
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/runtime_process.h"

namespace web_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A quendrix-web child. The line it prints once it listens names its port.
struct web_server {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int port = 0;
    std::string first_line;
    int status = 0;
    bool ended = false;

    web_server(const std::string& dir, std::vector<std::string> arguments = {},
               runtime_test::environment env = {}) {
        arguments.insert(arguments.begin(), {"--listen", "127.0.0.1:0"});
        env.emplace_back("QUENDRIX_SYSTEM_DIR", dir);
        int o[2], e[2];
        if (::pipe(o) != 0 || ::pipe(e) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(o[1], 1);
            ::dup2(e[1], 2);
            for (int fd : {o[0], o[1], e[0], e[1]}) ::close(fd);
            runtime_test::exec_child(runtime_test::program("quendrix-web"), arguments, env, "");
        }
        ::close(o[1]);
        ::close(e[1]);
        out = o[0];
        err = e[0];
        auto start = runtime_test::steady::now();
        while (first_line.find('\n') == std::string::npos && runtime_test::milliseconds_since(start) < 5000) {
            struct pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(out, &c, 1) != 1) break;
            first_line += c;
        }
        std::size_t colon = first_line.rfind(':');
        if (colon != std::string::npos) port = std::atoi(first_line.c_str() + colon + 1);
    }
    ~web_server() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(out);
        ::close(err);
    }
    web_server(const web_server&) = delete;
    web_server& operator=(const web_server&) = delete;

    bool listening() const { return port > 0; }

    // What the server wrote on standard error so far, kept in `errors`.
    const std::string& errors_so_far() { return errors_until("", 0); }
    // ... until `text` is among it or `timeout_ms` passed.
    const std::string& errors_until(const std::string& text, int timeout_ms) {
        auto start = runtime_test::steady::now();
        for (;;) {
            const int left = timeout_ms - runtime_test::milliseconds_since(start);
            const bool found = !text.empty() && errors.find(text) != std::string::npos;
            struct pollfd p{err, POLLIN, 0};
            if (::poll(&p, 1, found ? 0 : std::max(left, 0)) <= 0) {
                if (found || left <= 0) return errors;
                continue;
            }
            char area[4096];
            ssize_t n = ::read(err, area, sizeof area);
            if (n <= 0) return errors;
            errors.append(area, static_cast<std::size_t>(n));
        }
    }
    std::string errors;
    // Sends `signal` and waits up to `timeout_ms` for the end; the time it
    // took in `took_ms`.
    bool stop(int signal, int timeout_ms, int& took_ms) {
        auto start = runtime_test::steady::now();
        ::kill(pid, signal);
        ended = runtime_test::wait_for(pid, status, timeout_ms);
        took_ms = runtime_test::milliseconds_since(start);
        return ended;
    }
};

// A blocking connection to the server whose reads give up after a while:
// each read of a response, or of a stream's head, has a deadline of its own
// for the whole of it, so a server that keeps sending (an event stream
// where a plain answer was due) cannot hold a test.
struct client {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;
    int read_timeout_ms;

    explicit client(int port, int read_timeout = 5000) : read_timeout_ms(read_timeout) {
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    }

    void send(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }

    // Runs one asynchronous read until it ends or the deadline passes; a
    // read cut short by the deadline is cancelled and counts as failed.
    template <typename Start>
    bool read_within(Start start) {
        bool done = false;
        beast::error_code result;
        start([&](beast::error_code ec, std::size_t) {
            done = true;
            result = ec;
        });
        io.restart();
        io.run_for(std::chrono::milliseconds(read_timeout_ms));
        if (!done) {
            beast::error_code ignored;
            socket.cancel(ignored);
            io.restart();
            io.run();
            return false;
        }
        return !result;
    }

    // A response that never came: status 0 (a response made empty says 200).
    template <typename Body>
    static http::response<Body> none() {
        http::response<Body> r;
        r.result(0u);
        return r;
    }

    // Reads one response; a failed or late read gives status 0.
    http::response<http::string_body> receive(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        if (head) parser.skip(true);
        if (!read_within([&](auto handler) { http::async_read(socket, buffer, parser, handler); }))
            return none<http::string_body>();
        return parser.release();
    }

    http::response<http::string_body> get(const std::string& target, http::verb method = http::verb::get,
                                          bool keep_alive = true) {
        http::request<http::empty_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        request.keep_alive(keep_alive);
        http::write(socket, request);
        return receive(method == http::verb::head);
    }

    // Reads a response head only (for an event stream), then what follows it.
    http::response<http::empty_body> stream_head() {
        http::response_parser<http::empty_body> parser;
        if (!read_within([&](auto handler) { http::async_read_header(socket, buffer, parser, handler); }))
            return none<http::empty_body>();
        return parser.release();
    }
    // What the stream sends, until `text` came or the time is up.
    bool stream_until(const std::string& text, std::string& seen, int timeout_ms) {
        seen.append(static_cast<const char*>(buffer.data().data()), buffer.size());
        buffer.consume(buffer.size());
        auto start = runtime_test::steady::now();
        while (seen.find(text) == std::string::npos) {
            int left = timeout_ms - runtime_test::milliseconds_since(start);
            if (left <= 0) return false;
            struct pollfd p{socket.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            char area[65536];
            ssize_t n = ::recv(socket.native_handle(), area, sizeof area, 0);
            if (n <= 0) return false;
            seen.append(area, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Whether the server closes this connection within `timeout_ms`; the
    // time it took in `took_ms`.
    bool closed_within(int timeout_ms, int& took_ms) {
        auto start = runtime_test::steady::now();
        for (;;) {
            int left = timeout_ms - runtime_test::milliseconds_since(start);
            if (left <= 0) return false;
            struct pollfd p{socket.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            char area[4096];
            ssize_t n = ::recv(socket.native_handle(), area, sizeof area, 0);
            if (n <= 0) {
                took_ms = runtime_test::milliseconds_since(start);
                return true;
            }
        }
    }
};

}  // namespace web_test
