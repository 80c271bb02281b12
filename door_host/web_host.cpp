// SPDX-License-Identifier: MIT
#include "door_host/web_host.h"

#include <signal.h>

#include <cstdio>
#include <stdexcept>

#include "door_host/call.h"
#include "door_host/web_line.h"

namespace door_host {

web_line_options web_line_settings(const host_options& options) {
    web_line_options web;
    const std::string& where = options.websocket;
    std::size_t colon = where.rfind(':');
    web.host = where.substr(0, colon);
    if (web.host.size() >= 2 && web.host.front() == '[' && web.host.back() == ']')
        web.host = web.host.substr(1, web.host.size() - 2);
    web.port = colon == std::string::npos ? std::string() : where.substr(colon + 1);
    web.origins = options.web_origins;
    web.trusted_proxies = options.trusted_proxies;
    web.ping_idle = std::chrono::seconds(options.keepalive_idle);
    web.ping_interval = std::chrono::seconds(options.keepalive_interval);
    web.ping_count = options.keepalive_count;
    return web;
}

int run_web_line(const host_options& options) {
    web_calls calls;
    calls.serve = [&options](int fd, const std::string& address) {
        // The call's process takes the signals as its own (they log its
        // caller off), not as the web line's.
        for (int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(number, SIG_DFL);
        caller_line line;
        line.fd = fd;
        line.kind = caller_kind::web;
        line.address = address;
        // The page's terminal: always 80 by 25, and it reads UTF-8.
        line.terminal.columns = 80;
        line.terminal.rows = 25;
        line.terminal.charset = "utf8";
        return serve_call(options, line);
    };
    try {
        web_line_server server(web_line_settings(options), std::move(calls));
        std::string host = options.websocket.substr(0, options.websocket.rfind(':'));
        std::printf("quendrix-host: web line on http://%s:%u/\n", host.c_str(), server.port());
        std::fflush(stdout);
        server.stop_on_signals();
        server.run();
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "quendrix-host: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace door_host
