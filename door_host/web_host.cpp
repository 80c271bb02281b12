// SPDX-License-Identifier: MIT
#include "door_host/web_host.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <stdexcept>

#include "door_host/call.h"
#include "door_host/listener.h"
#include "door_host/web_rules.h"

namespace door_host {

// Checks the host's web settings, then binds the web address, starts the optional telnet listener
// process and runs the event loop until a signal stops it. Settings are copied to `out` only once
// they have passed, so a refusal leaves it untouched. The split is at the last colon, because an
// IPv6 address has colons of its own: "[::1]:8024" gives "::1" and "8024", and text with no colon
// gives two empty strings, which are refused. Calls run in processes forked by the server, which
// come back here through the serve callback.
bool web_line_settings(const host_options& options, web_line_options& out, std::string& error) {
    const std::string& where = options.websocket;
    std::size_t colon = where.rfind(':');
    std::string host = colon == std::string::npos ? std::string() : where.substr(0, colon);
    std::string port = colon == std::string::npos ? std::string() : where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    // The order of the tests matters: stol runs only on one to five digits, so it can neither
    // throw nor overflow, and 65536 to 99999 are caught by the comparison. Port 0 passes.
    if (ec || !digits || std::stol(port) > 65535)
        return error = "--websocket wants ADDRESS:PORT (such as 127.0.0.1:8024 or [::1]:8024)", false;
    for (const auto& origin : options.web_origins)
        if (!usable_origin(origin))
            return error = "--web-origin wants http:// or https:// and a host, such as https://bbs.example.org (not " +
                           origin + ")",
                   false;
    for (const auto& proxy : options.trusted_proxies) {
        boost::asio::ip::make_address(proxy, ec);
        if (ec) return error = "--trusted-proxy wants an IP address, such as 192.0.2.10 (not " + proxy + ")", false;
    }
    out.host = host;
    out.port = port;
    out.origins = options.web_origins;
    out.trusted_proxies = options.trusted_proxies;
    out.ping_idle = std::chrono::seconds(options.keepalive_idle);
    out.ping_interval = std::chrono::seconds(options.keepalive_interval);
    out.ping_count = options.keepalive_count;
    return true;
}

namespace {

// --listen as well: the telnet listener in a process of its own, which
// ends with this one.
pid_t start_telnet_listener(const host_options& options, const sysop_report& report) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::_exit(run_listener(options, report));
}

}  // namespace

int run_web_line(const host_options& options, const sysop_report& report) {
    web_line_options settings;
    std::string error;
    if (!web_line_settings(options, settings, error)) {
        report.say(error);
        return 2;
    }
    web_calls calls;
    // Runs in the process forked for one call, and its result becomes that process's exit status.
    // `options` is held by reference, which works because the server runs and ends within this
    // function.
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
    calls.say = [&report](const std::string& text) { report.say(text); };
    std::unique_ptr<web_line_server> server;
    try {
        server = std::make_unique<web_line_server>(settings, std::move(calls));
    } catch (const std::runtime_error& e) {
        report.say(e.what());
        return 1;
    }
    // Forked after the web address is bound but before privileges are dropped and the signal
    // handlers are installed, so the listener starts with the rights and signal handling this
    // process began with.
    pid_t telnet = options.listen.empty() ? 0 : start_telnet_listener(options, report);
    if (!options.user.empty()) {
        if (!drop_privileges(options.user, error)) {
            report.say(error);
            if (telnet > 0) ::kill(telnet, SIGTERM);
            return 2;
        }
    } else if (::geteuid() == 0) {
        report.say("running as root: every call and door would too; give --user ACCOUNT");
    }
    std::printf("quendrix-host: web line on http://%s:%u/\n", options.websocket.substr(0, options.websocket.rfind(':')).c_str(),
                server->port());
    // Output to a pipe or file is buffered in full, so without the flush the address would not
    // show while the loop runs, and each forked call would inherit a copy of the unwritten text.
    std::fflush(stdout);
    server->stop_on_signals();
    server->run();
    if (telnet > 0) {
        ::kill(telnet, SIGTERM);
        int status = 0;
        ::waitpid(telnet, &status, 0);
    }
    return 0;
}

}  // namespace door_host
