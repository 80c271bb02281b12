// SPDX-License-Identifier: MIT
// quendrix-web: a small read-only HTTP server of the board, live in a
// browser. See --help.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <utility>

#include <boost/asio/ip/address.hpp>

#include "board/start_up.h"
#include "runtime/settings.h"
#include "web/history_store.h"
#include "web/page.h"
#include "web/server.h"

namespace {

// Splits at the last colon, so that the colons of an IPv6 address stay in the host: "[::1]:8023"
// gives "[::1]" and "8023", and the brackets are then dropped. Without a colon both parts stay
// empty and the value is refused. The host is not looked up or parsed here, and `o` changes only
// once both parts have passed.
bool take_listen(const char* value, web::server_options& o, std::string& error) {
    std::string text = value;
    std::size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    // The order matters: std::stol throws on text that is no number, and runs only after `digits`
    // has allowed one to five digits. The largest value it can meet is 99999, so it cannot
    // overflow, and 65536 to 99999 are refused here.
    if (host.empty() || !digits || std::stol(port) > 65535) {
        error = "--listen wants HOST:PORT (such as 127.0.0.1:8023 or [::1]:8023)";
        return false;
    }
    o.host = host;
    o.port = port;
    return true;
}

// Writes `out` only on success, so a refused value leaves the earlier one in place. The cast to an
// unsigned type relies on callers passing a `lowest` of zero or more; those here pass 1.
bool take_count(const char* value, std::size_t& out, long lowest, long highest, const char* what, std::string& error) {
    char* end = nullptr;
    long n = std::strtol(value, &end, 10);
    // An empty value needs its own test, as strtol then stops at the terminator just as it does
    // after a good number. "12x" stops at the x and is refused. An overflowing number comes back
    // as LONG_MAX or LONG_MIN, which lies outside the ranges used here.
    if (*value == '\0' || *end != '\0' || n < lowest || n > highest) {
        error = std::string(what) + " wants a whole number from " + std::to_string(lowest) + " to " +
                std::to_string(highest);
        return false;
    }
    out = static_cast<std::size_t>(n);
    return true;
}

bool take_seconds(const char* value, std::chrono::milliseconds& out, const char* what, std::string& error) {
    char* end = nullptr;
    double seconds = std::strtod(value, &end);
    // Written as a negated range because "nan" is something strtod accepts: both comparisons with
    // it are false, so the negation refuses it, where `seconds < 0.05 || seconds > 3600` would let
    // it through.
    if (*value == '\0' || *end != '\0' || !(seconds >= 0.05 && seconds <= 3600)) {
        error = std::string(what) + " wants seconds from 0.05 to 3600";
        return false;
    }
    // The added half rounds to the nearest millisecond, where the cast alone would cut: 0.0996
    // seconds is 99.6, then 100.1, and becomes 100 rather than 99.
    out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
    return true;
}

bool take_proxy(const char* value, web::server_options& o, std::string& error) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(value, ec);
    if (ec) {
        error = "--trusted-proxy wants an IP address, such as 192.0.2.10 or 2001:db8::10";
        return false;
    }
    o.trusted_proxies.push_back(value);
    return true;
}

// The lambdas hold a reference to `o`, so it must outlive the returned vector. The defaults named
// in the help texts are words only: nothing here sets them, so a default changed elsewhere has to
// be changed here too.
std::vector<board::option> options_of(web::server_options& o) {
    return {
        {"--listen", "HOST:PORT", "where to listen (default 127.0.0.1:8023; port 0: any free port)",
         [&o](const char* v, std::string& e) { return take_listen(v, o, e); }},
        {"--max-streams", "N", "open event streams at most (default 256); one more gets 503",
         [&o](const char* v, std::string& e) { return take_count(v, o.max_streams, 1, 100000, "--max-streams", e); }},
        {"--max-streams-per-address", "N",
         "of those, from one client address at most (default 16); one more gets 503",
         [&o](const char* v, std::string& e) {
             return take_count(v, o.max_streams_per_address, 1, 100000, "--max-streams-per-address", e);
         }},
        {"--head-timeout", "SECONDS", "a client that sends no complete request head in this is closed (default 10)",
         [&o](const char* v, std::string& e) { return take_seconds(v, o.head_timeout, "--head-timeout", e); }},
        {"--write-timeout", "SECONDS",
         "a client that takes no response or event in this is closed (default 30)",
         [&o](const char* v, std::string& e) { return take_seconds(v, o.write_timeout, "--write-timeout", e); }},
        {"--max-stream-age", "SECONDS",
         "an event stream is ended after this, and the page opens a new one (default 600)",
         [&o](const char* v, std::string& e) { return take_seconds(v, o.max_stream_age, "--max-stream-age", e); }},
        {"--trusted-proxy", "ADDRESS",
         "a proxy whose X-Forwarded-For names the client (loopback always is; may be given again)",
         [&o](const char* v, std::string& e) { return take_proxy(v, o, e); }},
        {"--access-log", "FILE", "one line a request, in the combined log format; SIGHUP opens it again",
         board::take_word(o.access_log, "--access-log wants a file")},
        {"--history", "FILE",
         "keep the history of calls in this SQLite file (default: QUENDRIX_HISTORY, else none kept)",
         board::take_word(o.history_file, "--history wants a file name")},
        {"--history-days", "D", "prune calls older than D days, once a day (default 90)",
         [&o](const char* v, std::string& e) {
             // take_count writes a std::size_t, so the number goes through a local one before the
             // cast; the limit of 36500 fits an int. A refused value leaves history_days alone.
             std::size_t days = 0;
             if (!take_count(v, days, 1, 36500, "--history-days", e)) return false;
             o.history_days = static_cast<int>(days);
             return true;
         }},
        {"--call-url", "URL",
         "put a \"Call this board\" link to URL (http, https, or a path here) on the page",
         [&o](const char* v, std::string& e) {
             // The link goes into the page's href, so the check comes before the value is stored:
             // "/call" passes, while "//host/call", which a browser would take as another server,
             // does not.
             if (!web::usable_call_url(v)) {
                 e = "--call-url wants an http:// or https:// URL, or a path starting with /";
                 return false;
             }
             o.call_url = v;
             return true;
         }},
        {"--read-deadline", "SECONDS",
         "a read of the board that takes longer makes it unavailable until the file system answers (default 3)",
         [&o](const char* v, std::string& e) { return take_seconds(v, o.read_deadline, "--read-deadline", e); }},
    };
}

// The usage line is written by hand beside the table in options_of; a new option has to be added
// to both.
constexpr board::tool_help help = {
    "quendrix-web",
    "[--listen HOST:PORT] [--max-streams N] [--max-streams-per-address N] [--head-timeout SECONDS] "
    "[--write-timeout SECONDS] [--max-stream-age SECONDS] [--read-deadline SECONDS] [--trusted-proxy ADDRESS] "
    "[--access-log FILE] "
    "[--history FILE] [--history-days D] [--call-url URL]",
    "Serves the board read-only over HTTP: / (the live page, with /board.js and\n"
    "/board.css), /api/nodes (JSON), /events (Server-Sent Events), /healthz;\n"
    "with a history (--history, or the setting QUENDRIX_HISTORY, which\n"
    "quendrix-who reads too) also /api/calls?limit=N&before=ID and\n"
    "/api/usage?hours=H.\n"
    "SIGTERM or SIGINT ends it; SIGHUP opens the access log again.\n",
    "Exit status: 0 ended by a signal; 1 the address cannot be listened on, or the\n"
    "access log or the history does not open; 2 unusable setting or option.\n",
};

// Under systemd (the unit has PrivateTmp=yes) a system directory under
// /tmp or /var/tmp is the service's own, not the one the BBS writes: said
// once at start, as the page would otherwise stay empty without a word.
void warn_of_private_tmp() {
    const char* invocation = std::getenv("INVOCATION_ID");
    const char* given = std::getenv("QUENDRIX_SYSTEM_DIR");
    // systemd sets INVOCATION_ID for the services it starts, so without it the program was most
    // likely started by hand and shares the usual /tmp.
    if (invocation == nullptr || *invocation == '\0' || given == nullptr) return;
    const std::string dir = given;
    // rfind with position 0 tests only the start of the text. The slash at the end keeps a
    // directory such as /tmpfiles/bbs from matching.
    if (dir.rfind("/tmp/", 0) != 0 && dir.rfind("/var/tmp/", 0) != 0) return;
    std::fprintf(stderr,
                 "%s: warning: the system directory %s is under %s; with the unit's PrivateTmp=yes this service "
                 "has a %s of its own and does not see what the BBS writes there\n",
                 "quendrix-web", runtime::shown(dir.c_str()).c_str(),
                 dir.rfind("/tmp/", 0) == 0 ? "/tmp" : "/var/tmp", dir.rfind("/tmp/", 0) == 0 ? "/tmp" : "/var/tmp");
}

}  // namespace

int main(int argc, char** argv) {
    web::server_options options;
    board::started tool;
    warn_of_private_tmp();
    // A system directory that does not answer (a stalled network file
    // system) holds no start: the server listens and serves the board as
    // unavailable.
    // The settings get half the read deadline, the first read of the board
    // the rest: the server listens within the deadline.
    const auto start = std::chrono::steady_clock::now();
    // A pointer and not a copy, as --read-deadline is taken during start_up itself and changes
    // this same field.
    tool.settings_deadline = &options.read_deadline;
    // A status of 0 or more ends the program with it; a negative one means that the start goes on.
    if (int status = board::start_up(argc, argv, help, options_of(options), tool); status >= 0) return status;
    // Where the directory did not answer, the first read is not waited for.
    options.first_read_by = tool.settings_late ? std::chrono::steady_clock::now() : start + options.read_deadline;
    if (tool.settings_late)
        std::fprintf(stderr,
                     "%s: the system directory %s does not answer (no look at it within the read deadline): the "
                     "board is unavailable until it does, with %d %s until a restart (QUENDRIX_NODES, else one)\n",
                     tool.name.c_str(), runtime::shown(tool.where.dir.c_str()).c_str(), tool.where.node_count,
                     tool.where.node_count == 1 ? "node" : "nodes");
    // Comes after start_up, so that a file given with --history is already in the options.
    options.history_file = history::file_named(options.history_file, "");
    // Writing to a socket whose client has gone raises SIGPIPE, which by default ends the process.
    // Ignored, the write fails with an error for that one connection instead, so this must be set
    // before serving begins.
    std::signal(SIGPIPE, SIG_IGN);
    return web::serve(tool.where, options, tool.name);
}
