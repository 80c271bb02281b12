// SPDX-License-Identifier: MIT
// The door host's web line: an HTTP server on Boost.Beast that serves the
// terminal page (web_page.h) and, at ./line, a WebSocket that is one
// caller's line into the host. The socket connects to nothing the browser
// names: each line is a stream socket pair whose other end a process of
// the host's own serves as a call, as it serves a telnet connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace door_host {

struct web_line_options {
    std::string host = "127.0.0.1";
    std::string port = "8080";
    // Pages that may open a line (--web-origin); empty: the page this
    // server served itself, judged by the request's Host field.
    std::vector<std::string> origins;
    // Peers whose X-Forwarded-For names the caller; loopback always is.
    std::vector<std::string> trusted_proxies;
    // A browser silent for ping_idle gets a ping, then one every
    // ping_interval; after ping_count unanswered ones the line is taken
    // for gone and the call ends (the host's --keepalive).
    std::chrono::milliseconds ping_idle{60000};
    std::chrono::milliseconds ping_interval{10000};
    int ping_count = 6;
    std::chrono::milliseconds head_timeout{10000};  // to send a complete request head
    std::chrono::milliseconds stop_wait{10000};     // for the calls to end after a stop
};

struct web_calls {
    // Serves one call on the stream socket `line`, in a process of its own
    // (the child of a fork, which ends with the status it returns; the caps
    // on callers are the call's to check), for the
    // caller at `address` ("IP:PORT"; port 0 where a proxy named the IP).
    // The line's end means the caller has gone.
    std::function<int(int line, const std::string& address)> serve;
    // Where the web line's causes for the sysop go (a refused page, a
    // browser taken for gone): the host's report, which writes no control
    // byte a browser sent raw; standard error when empty.
    std::function<void(const std::string& text)> say;
};

class web_line_server {
public:
    // Listens at once; throws std::runtime_error (with the reason) when
    // the address cannot be listened on.
    web_line_server(web_line_options options, web_calls calls);
    ~web_line_server();
    web_line_server(const web_line_server&) = delete;
    web_line_server& operator=(const web_line_server&) = delete;

    // The port it listens on (the kernel's choice for port 0).
    unsigned short port() const;
    // Serves until stop(); then closes every line, waits up to stop_wait
    // for the calls' processes to end (then kills them) and returns.
    void run();
    // From any thread or a signal handler's thread.
    void stop();
    // Also stops on SIGTERM, SIGINT or SIGHUP while run() runs.
    void stop_on_signals();

    struct state;

private:
    std::shared_ptr<state> state_;
};

}  // namespace door_host
