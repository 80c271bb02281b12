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

// A blocking connection to the server whose reads give up after a while.
struct client {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;

    explicit client(int port, int read_timeout_ms = 5000) {
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        struct timeval tv{read_timeout_ms / 1000, (read_timeout_ms % 1000) * 1000};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void send(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }

    // Reads one response; a failed read gives status 0.
    http::response<http::string_body> receive(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        if (head) parser.skip(true);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) return http::response<http::string_body>{};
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
        beast::error_code ec;
        http::read_header(socket, buffer, parser, ec);
        if (ec) return http::response<http::empty_body>{};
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
