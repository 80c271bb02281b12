// quendrix-web: a small read-only HTTP server of the board, live in a
// browser. See --help.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/command_line.h"
#include "web/server.h"

namespace {

struct request {
    web::server_options server;
    bool help = false;
    bool version = false;
};

bool take_listen(const char* value, web::server_options& o, std::string& error) {
    std::string text = value;
    std::size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (host.empty() || !digits || std::stol(port) > 65535) {
        error = "--listen wants HOST:PORT (such as 127.0.0.1:8023 or [::1]:8023)";
        return false;
    }
    o.host = host;
    o.port = port;
    return true;
}

bool take_count(const char* value, std::size_t& out, long lowest, long highest, const char* what, std::string& error) {
    char* end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (*value == '\0' || *end != '\0' || n < lowest || n > highest) {
        error = std::string(what) + " wants a whole number from " + std::to_string(lowest) + " to " +
                std::to_string(highest);
        return false;
    }
    out = static_cast<std::size_t>(n);
    return true;
}

bool take_seconds(const char* value, std::chrono::milliseconds& out, std::string& error) {
    char* end = nullptr;
    double seconds = std::strtod(value, &end);
    if (*value == '\0' || *end != '\0' || !(seconds >= 0.05 && seconds <= 3600)) {
        error = "--head-timeout wants seconds from 0.05 to 3600";
        return false;
    }
    out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
    return true;
}

std::vector<board::option> options_of(request& r) {
    return {
        {"--listen", "HOST:PORT", "where to listen (default 127.0.0.1:8023; port 0: any free port)",
         [&r](const char* v, std::string& e) { return take_listen(v, r.server, e); }},
        {"--max-streams", "N", "open event streams at most (default 256); one more gets 503",
         [&r](const char* v, std::string& e) { return take_count(v, r.server.max_streams, 1, 100000, "--max-streams", e); }},
        {"--head-timeout", "SECONDS", "a client that sends no complete request head in this is closed (default 10)",
         [&r](const char* v, std::string& e) { return take_seconds(v, r.server.head_timeout, e); }},
        {"--help", nullptr, "show this help and end",
         [&r](const char*, std::string&) {
             r.help = true;
             return true;
         }},
        {"--version", nullptr, "show the version and end",
         [&r](const char*, std::string&) {
             r.version = true;
             return true;
         }},
    };
}

void print_help(const std::string& name, const std::vector<board::option>& options) {
    std::printf(
        "Usage: %s [--listen HOST:PORT] [--max-streams N] [--head-timeout SECONDS]\n"
        "Serves the board read-only over HTTP: / (the live page), /api/nodes (JSON),\n"
        "/events (Server-Sent Events), /healthz. SIGTERM or SIGINT ends it.\n"
        "\n"
        "%s"
        "\n"
        "Settings (environment): QUENDRIX_SYSTEM_DIR (the system directory, default\n"
        "the current one), QUENDRIX_NODES (the node count, default CONFIG.PRO's).\n"
        "Exit status: 0 ended by a signal; 1 ONLINE.PRO does not open at start or the\n"
        "address cannot be listened on; 2 unusable setting or option.\n",
        name.c_str(), board::option_help(options).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = board::program_name(argc > 0 ? argv[0] : nullptr, "quendrix-web");
    request r;
    const std::vector<board::option> options = options_of(r);
    std::string error;
    if (!board::parse_command_line(argc, argv, options, error)) {
        std::fprintf(stderr, "%s: %s (see --help)\n", name.c_str(), error.c_str());
        return 2;
    }
    if (r.help) {
        print_help(name, options);
        return 0;
    }
    if (r.version) {
        std::printf("%s (Quendrix) %s\n", name.c_str(), board::version);
        return 0;
    }
    board::system where;
    if (!board::read_system(where, error)) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    return web::serve(where, r.server, name);
}
